#pragma once

#include <QList>
#include <QVariantList>
#include <QVariantMap>
#include <memory>

#include "screens/route_controllers.h"

namespace kovra {

class AppLocalizations;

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

}  // namespace kovra
