#pragma once

#include <QString>
#include <exception>

#include "l10n/app_localizations_base.h"

namespace kovra {

// The text a user sees for a failed cloud send (to a device or by code), in
// the catalogue's language. A cloud answer has its own text; anything else
// is a plain failure.
QString cloudTransferFailureMessage(const std::exception& error, const QString& receiverName,
                                    const AppLocalizations& l10n);

// The same for a failed cloud receive, a receive by code included.
QString cloudReceiveFailureMessage(const std::exception& error, const AppLocalizations& l10n);

}  // namespace kovra
