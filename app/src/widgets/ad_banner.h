#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace kovra {

// Where an ad slot sits: the Home body, the device list, the groups list and
// the settings list.
enum class AdPlacement { home, devices, groups, settings };

// The placements for the views: AdPlacement.Home and so on.
namespace AdPlacementValues {
Q_NAMESPACE
QML_NAMED_ELEMENT(AdPlacement)
enum Value {
    Home = int(AdPlacement::home),
    Devices = int(AdPlacement::devices),
    Groups = int(AdPlacement::groups),
    Settings = int(AdPlacement::settings),
};
Q_ENUM_NS(Value)
}  // namespace AdPlacementValues

}  // namespace kovra
