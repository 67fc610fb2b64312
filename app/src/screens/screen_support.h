#pragma once

#include <QList>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <memory>

#include "screens/route_controllers.h"

namespace kovra {

class AppLocalizations;
class AppServices;
class UiHost;
struct DeviceRow;

// The catalogue a screen's texts come from: the view's language first, the
// settings' only without a view. Null when neither can be read.
std::shared_ptr<const AppLocalizations> screenStrings(const RouteContext& context);

// Floating buttons as the pages read them, one map per button.
template <typename Fab>
QVariantList fabVariants(const QList<Fab>& fabs) {
    QVariantList list;
    for (const Fab& fab : fabs) {
        list.append(QVariantMap{{QStringLiteral("id"), fab.id},
                                {QStringLiteral("icon"), fab.icon},
                                {QStringLiteral("label"), fab.label},
                                {QStringLiteral("pressable"), fab.pressable}});
    }
    return list;
}

// A press on a device tile's star, as the device lists take it: a favourite is
// removed, any other device is toggled as a signed local favourite; one that
// would take the place of another favourite (its id or its key) is asked in
// `ui`'s dialogs first, and without them nothing changes. The log lines start
// with `logPrefix`, the screen's name where it gives one.
void pressDeviceStar(QPointer<AppServices> services, UiHost* ui, const DeviceRow& row, const QString& logPrefix);

}  // namespace kovra
