#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQuickWidget>
#include <QWidget>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStringList>

namespace kovra::test {

// The visible items of a scene that draw through a shader layer (an enabled
// layer with an effect). The software renderer draws no shader effect, so
// each such item, and everything in it, is missing from the window there.
inline QStringList shaderLayeredItems(QQuickItem* root) {
    QStringList found;
    if (root == nullptr || !root->isVisible()) {
        return found;
    }
    if (auto* layer = root->property("layer").value<QObject*>();
        layer != nullptr && layer->property("enabled").toBool() &&
        layer->property("effect").value<QQmlComponent*>() != nullptr) {
        QObject* owner = root;
        while (owner != nullptr && owner->objectName().isEmpty()) {
            owner = owner->parent();
        }
        found.append(QString::fromLatin1(root->metaObject()->className()) + QStringLiteral(" in ") +
                     (owner ? owner->objectName() : QStringLiteral("?")));
    }
    for (QQuickItem* child : root->childItems()) {
        found.append(shaderLayeredItems(child));
    }
    return found;
}

// Every item of the window drawn, where Qt Quick uses its software renderer.
inline QStringList itemsMissingFromSoftwareRendering(QQuickWindow* window) {
    if (window == nullptr || window->rendererInterface()->graphicsApi() != QSGRendererInterface::Software) {
        return {};
    }
    return shaderLayeredItems(window->contentItem());
}

// A view as it shows now, for looking at: checks that nothing of it is left
// out by the software renderer, then writes `name` when the run asks for
// artifacts (KOVRA_ARTIFACT_DIR).
inline void saveViewScreenshot(QWidget& window, QQuickWidget& scene, const QString& name) {
    const QStringList missing = itemsMissingFromSoftwareRendering(scene.quickWindow());
    EXPECT_TRUE(missing.isEmpty()) << name.toStdString() << ": " << missing.join(QStringLiteral(", ")).toStdString();
    const QString folder = qEnvironmentVariable("KOVRA_ARTIFACT_DIR");
    if (folder.isEmpty()) {
        return;
    }
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    EXPECT_TRUE(window.grab().save(QDir(folder).filePath(name)));
}

}  // namespace kovra::test
