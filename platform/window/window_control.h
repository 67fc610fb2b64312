#pragma once

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

namespace kovra::platform {

// The program's one top-level window as the desktop services see it: size,
// show, hide, focus, and its close and minimise events. Until a window is
// attached every call does nothing and the window counts as not visible.
class WindowControl : public QObject {
    Q_OBJECT
public:
    explicit WindowControl(QObject* parent = nullptr);
    ~WindowControl() override;

    void attach(QWidget* window);
    QWidget* window() const { return _window; }

    // Sizes are logical pixels: Qt already scales them by the device pixel
    // ratio, so they are never multiplied here.
    void setSizes(QSize size, QSize minimum);
    void show();
    void hide();
    // Raises and asks for keyboard focus; a minimised window is restored first.
    void focus();
    bool isVisible() const;
    bool isMinimized() const;

    // While intercepting, the close button only reports closeRequested and
    // the window stays; otherwise the window closes and closeRequested follows.
    void setInterceptClose(bool intercept);
    bool interceptsClose() const { return _interceptClose; }

signals:
    void closeRequested();
    void minimized();
    void visibilityChanged(bool visible);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> _window;
    bool _interceptClose = false;
};

}  // namespace kovra::platform
