#include "screens/program_accessible.h"

#include <QAccessibleObject>
#include <QAccessibleWidget>
#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickRenderControl>
#include <QQuickWindow>
#include <QWidget>

namespace kovra {

namespace {

QPointer<QWidget>& programWindow() {
    static QPointer<QWidget> window;
    return window;
}

// The application's windows less those drawn into another window.
class ProgramAccessible final : public QAccessibleApplication {
public:
    int childCount() const override { return int(_windows().size()); }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child ? int(_windows().indexOf(child->object())) : -1;
    }
    QAccessibleInterface* child(int index) const override {
        const QObjectList windows = _windows();
        return index >= 0 && index < windows.size() ? QAccessible::queryAccessibleInterface(windows[index])
                                                    : nullptr;
    }

private:
    static QObjectList _windows() {
        QObjectList shown;
        for (QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window->type() == Qt::Popup || window->type() == Qt::Desktop) {
                continue;
            }
            if (auto* quick = qobject_cast<QQuickWindow*>(window);
                quick && QQuickRenderControl::renderWindowFor(quick) != nullptr) {
                continue;
            }
            if (QAccessibleInterface* root = window->accessibleRoot(); root && root->object()) {
                shown.append(root->object());
            }
        }
        return shown;
    }
};

// Asked with the object's own class first, then its bases: only that first
// question is answered, so nothing of a base class is taken over.
QAccessibleInterface* programFactory(const QString& className, QObject* object) {
    if (object == nullptr || className != QLatin1String(object->metaObject()->className())) {
        return nullptr;
    }
    if (object == QCoreApplication::instance()) {
        return new ProgramAccessible;
    }
    if (QWidget* window = programWindow(); window != nullptr && object == window) {
        // A plain widget reads as a filler; the program's window is its frame.
        return new QAccessibleWidget(window, QAccessible::Window);
    }
    return nullptr;
}

}  // namespace

void presentToScreenReaders(QWidget* window) {
    static const bool installed = [] {
        QAccessible::installFactory(programFactory);
        return true;
    }();
    Q_UNUSED(installed);
    programWindow() = window;
}

}  // namespace kovra
