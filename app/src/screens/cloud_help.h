#pragma once

#include <QCoro/QCoroTask>
#include <QPointer>

namespace kovra {

class AppServices;
class DialogHost;

// The help on local and cloud sends, until Got it. Once it is closed, a
// loaded container keeps that it was seen.
QCoro::Task<void> showCloudHelp(QPointer<DialogHost> dialogs, QPointer<AppServices> services);

}  // namespace kovra
