#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>
#include <QStringList>

namespace kovra {

// The log ring as the panel uses it; tests give their own.
class LogRingAccess {
public:
    virtual ~LogRingAccess() = default;
    virtual QStringList lines() const = 0;
    virtual bool recording() const = 0;
    // Stops recording and empties the ring.
    virtual void pause() = 0;
    virtual void resume() = 0;

    // The process's ring.
    static LogRingAccess& process();
};

// The log panel's state: the text it shows (the ring when it was opened or
// last refreshed, never followed live), whether the ring records, and the
// hidden fraction h of the panel (0 shown, 1 off the right edge), which the
// view animates. The handle's drags, releases and taps decide where h goes.
class LogPanelController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text NOTIFY textChanged)
    Q_PROPERTY(bool recording READ recording NOTIFY recordingChanged)
    Q_PROPERTY(double hidden READ hidden WRITE setHidden NOTIFY hiddenChanged)
    Q_PROPERTY(int slideMs READ slideMs CONSTANT)

public:
    static constexpr int kSlideMs = 300;

    // The curve of a slide: the standard one, or ease-in for a handle
    // released back to shown.
    enum Curve { Standard, EaseIn };
    Q_ENUM(Curve)

    // Over the process's ring.
    explicit LogPanelController(QObject* parent = nullptr);
    explicit LogPanelController(LogRingAccess& ring, QObject* parent = nullptr);

    const QString& text() const { return _text; }
    bool recording() const { return _recording; }
    double hidden() const { return _hidden; }
    void setHidden(double hidden);
    int slideMs() const { return kSlideMs; }

    Q_INVOKABLE void refresh();
    // Pause empties the ring and stops it; Resume starts it again.
    Q_INVOKABLE void toggleRecording();
    // This platform has no crash reporter to ask for a test crash.
    Q_INVOKABLE void causeCrash() {}

    Q_INVOKABLE void beginHandleDrag();
    // `dx`: the horizontal movement since the last call, right positive;
    // `panelWidth`: the panel's width, the span of a whole slide.
    Q_INVOKABLE void dragHandleBy(double dx, double panelWidth);
    // `velocity`: the release speed, right positive.
    Q_INVOKABLE void releaseHandle(double velocity);
    Q_INVOKABLE void tapHandle();

signals:
    void textChanged();
    void recordingChanged();
    void hiddenChanged();
    void slideRequested(double target, kovra::LogPanelController::Curve curve);
    void slideStopRequested();

private:
    LogRingAccess& _ring;
    QString _text;
    bool _recording = true;
    double _hidden = 0;
};

// Opens the log panel over the root view. While one is open this does
// nothing, as it does without a root view. Only its Close button removes it.
void showLogPanel();
// The open panel, or null.
QObject* openLogPanel();

}  // namespace kovra
