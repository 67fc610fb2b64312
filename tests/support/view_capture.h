#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QStringList>
#include <QWidget>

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
    EXPECT_TRUE(missing.isEmpty()) << name.toStdString() << ": "
                                   << missing.join(QStringLiteral(", ")).toStdString();
    const QString folder = qEnvironmentVariable("KOVRA_ARTIFACT_DIR");
    if (folder.isEmpty()) {
        return;
    }
    QDir().mkpath(folder);
    QCoreApplication::processEvents();
    // The widget shows the scene's last frame, which may predate what the
    // test just changed; a frame drawn now makes the shot show the present.
    scene.grabFramebuffer();
    EXPECT_TRUE(window.grab().save(QDir(folder).filePath(name)));
}

// Every fault a person without a mouse, or with a screen reader, would meet
// in `root`, a page item or a dialog just opened in `scene`; each names its
// item. Checked through the accessible nodes a screen reader reads: each
// shown interactive item has a role and a name in the UI language, Tab
// reaches it in reading order, its focus is visible, and Return, Enter,
// Space and the press action each click it once; the window and the
// dialog have names, and something in the dialog has focus. The clicks run
// with the view's scripts paused, so nothing is answered; focus ends where
// it was.
QStringList keyboardAccessFaults(QQuickWidget& scene, QObject* root);
// Fails the test with those faults, under `what`.
void expectKeyboardAccessible(QQuickWidget& scene, QObject* root, const QString& what);

}  // namespace kovra::test
