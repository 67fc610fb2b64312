#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <optional>

namespace kovra {

// The advertising consent as the screens read it. This platform has no ad
// service and no advertising identifier: both flags stay false, nothing
// changes them, and no identifier exists to hand out.
class AdConsent : public QObject {
    Q_OBJECT

public:
    static AdConsent& instance();

    bool canRequestAds() const { return _canRequestAds; }
    bool personalizedAds() const { return _personalizedAds; }

    // Completes with none.
    static QCoro::Task<std::optional<QString>> advertisingIdentifier();

signals:
    void changed();

private:
    AdConsent() = default;

    bool _canRequestAds = false;
    bool _personalizedAds = false;
};

}  // namespace kovra
