#include "widgets/log_panel.h"

#include <QPointer>

#include "utilities/async.h"
#include "utilities/logging.h"
#include "view_ports/dialog_host.h"
#include "view_ports/view_context.h"
#include "widgets/refresh_pull_panel.h"

namespace kovra {

namespace {

class ProcessLogRing final : public LogRingAccess {
public:
    QStringList lines() const override { return dumpLogs(); }
    bool recording() const override { return isLogRecording(); }
    void pause() override { pauseLogRecording(); }
    void resume() override { resumeLogRecording(); }
};

const QString kLogPanelComponent = QStringLiteral("LogPanel");
const QString kLogPanelName = QStringLiteral("logPanel");

QPointer<QObject>& logPanelEntry() {
    static QPointer<QObject> entry;
    return entry;
}

}  // namespace

LogRingAccess& LogRingAccess::process() {
    static ProcessLogRing ring;
    return ring;
}

LogPanelController::LogPanelController(QObject* parent)
    : LogPanelController(LogRingAccess::process(), parent) {}

LogPanelController::LogPanelController(LogRingAccess& ring, QObject* parent) : QObject(parent), _ring(ring) {
    refresh();
}

void LogPanelController::setHidden(double hidden) {
    if (hidden != _hidden) {
        _hidden = hidden;
        emit hiddenChanged();
    }
}

void LogPanelController::refresh() {
    const QString text = concatLogs(_ring.lines());
    if (text != _text) {
        _text = text;
        emit textChanged();
    }
    const bool recording = _ring.recording();
    if (recording != _recording) {
        _recording = recording;
        emit recordingChanged();
    }
}

void LogPanelController::toggleRecording() {
    if (_ring.recording()) {
        _ring.pause();
    } else {
        _ring.resume();
    }
    refresh();
}

void LogPanelController::beginHandleDrag() {
    emit slideStopRequested();
}

void LogPanelController::dragHandleBy(double dx, double panelWidth) {
    setHidden(draggedValue(_hidden, dx, panelWidth));
}

void LogPanelController::releaseHandle(double velocity) {
    if (flingDecision(_hidden, velocity) == Fling::complete) {
        emit slideRequested(1, Standard);
    } else {
        emit slideRequested(0, EaseIn);
    }
}

void LogPanelController::tapHandle() {
    emit slideRequested(_hidden > 0.5 ? 0 : 1, Standard);
}

void showLogPanel() {
    if (logPanelEntry()) {
        return;
    }
    ViewContext* ui = ViewContext::current();
    if (!ui || !ui->hasOverlay()) {
        return;
    }
    // The panel exists once open() returns; it answers when closed.
    QCoro::Task<QVariant> closed = ui->dialogs()->open(kLogPanelComponent);
    for (QObject* shown : ui->dialogs()->openDialogs()) {
        if (shown->objectName() == kLogPanelName) {
            logPanelEntry() = shown;
        }
    }
    spawn(
        [](QCoro::Task<QVariant> closed, QPointer<QObject> panel) -> QCoro::Task<void> {
            co_await std::move(closed);
            // Closed: it goes on the next pass of the event loop.
            if (logPanelEntry() == panel) {
                logPanelEntry() = nullptr;
            }
        }(std::move(closed), logPanelEntry()),
        QStringLiteral("LogPanel"));
}

QObject* openLogPanel() {
    return logPanelEntry();
}

}  // namespace kovra
