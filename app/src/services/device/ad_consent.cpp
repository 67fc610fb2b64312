#include "services/device/ad_consent.h"

namespace kovra {

AdConsent& AdConsent::instance() {
    static AdConsent* consent = new AdConsent;
    return *consent;
}

QCoro::Task<std::optional<QString>> AdConsent::advertisingIdentifier() {
    co_return std::nullopt;
}

}  // namespace kovra
