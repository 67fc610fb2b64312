#include "utilities/async.h"

#include <QCoreApplication>

#include "utilities/logging.h"

namespace kovra {

void YieldToEventLoop::await_suspend(std::coroutine_handle<> h) const {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [h]() { h.resume(); }, Qt::QueuedConnection);
}

void logSpawnFailure(const QString& label, const QString& error) {
    xPrint(label + QStringLiteral(": ") + error);
}

}  // namespace kovra
