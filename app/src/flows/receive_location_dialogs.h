#pragma once

#include <QCoro/QCoroTask>

namespace kovra {

// Asked before every receive. The receive folder needs no permission on
// this platform, so the answer is yes at once.
QCoro::Task<bool> ensureReceiveLocation();

}  // namespace kovra
