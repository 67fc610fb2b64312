#include "utilities/async.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include "utilities/logging.h"

namespace kovra {

void resumeLater(std::coroutine_handle<> h) {
    // The dispatcher is an object of the calling thread, so the call is queued there.
    QObject* context = QAbstractEventDispatcher::instance();
    if (!context) {
        context = QCoreApplication::instance();
    }
    QMetaObject::invokeMethod(
        context, [h]() { h.resume(); }, Qt::QueuedConnection);
}

void YieldToEventLoop::await_suspend(std::coroutine_handle<> h) const {
    resumeLater(h);
}

void logSpawnFailure(const QString& label, const QString& error) {
    xPrint(label + QStringLiteral(": ") + error);
}

}  // namespace kovra
