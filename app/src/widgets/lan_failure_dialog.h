#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

#include "flows/screen_port.h"

namespace kovra {

class DialogHost;

// Asks what to do after a local send failed: "Device not ready" when the
// receiver refused the connection, else "Local transfer failed". None when
// the dialog was closed without an answer, or cannot be shown.
QCoro::Task<std::optional<LanFailureAnswer>> askLanFailure(DialogHost& dialogs, LanFailureKind kind,
                                                           QString deviceName);

}  // namespace kovra
