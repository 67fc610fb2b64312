#include "flows/receive_location_dialogs.h"

namespace kovra {

QCoro::Task<bool> ensureReceiveLocation() {
    co_return true;
}

}  // namespace kovra
