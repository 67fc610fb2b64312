#include "widgets/stranger_code_dialog.h"

#include <QPointer>
#include <QVariantMap>

#include "clipboard/clipboard.h"
#include "l10n/app_localizations.h"
#include "l10n/app_localizations_object.h"
#include "services/device/app_settings.h"
#include "share/share_service.h"
#include "view_ports/view_context.h"

namespace kovra {

namespace {

// The invitation in the given catalogue, else the root view's language, else
// the settings' when no view shows.
QString invitation(const StrangerCodeDialogParts& parts, const QString& link) {
    if (parts.catalogue) {
        return parts.catalogue().shareLinkText(link);
    }
    const ViewContext* view = ViewContext::current();
    if (AppLocalizationsObject* strings = view ? view->strings() : nullptr) {
        return strings->catalogue().shareLinkText(link);
    }
    return lookupAppLocalizations(AppSettings::instance().locale())->shareLinkText(link);
}

}  // namespace

std::shared_ptr<ShownDialog> showStrangerCodeDialog(DialogHost& host, const QString& code,
                                                    const QString& link, StrangerCodeDialogParts parts) {
    QPointer<DialogHost> guard(&host);
    auto onAnswer = [guard, code, link, parts](const QVariant& answer) {
        const QString action = answer.toString();
        if (action == QLatin1String("copy")) {
            (parts.clipboard ? *parts.clipboard : platform::Clipboard::system()).setText(code);
        } else if (action == QLatin1String("share")) {
            (parts.share ? *parts.share : platform::ShareService::system())
                .shareText(invitation(parts, link));
        } else if (action == QLatin1String("qr") && guard) {
            // The link goes in as a property, never in an image address, so it
            // stays out of image caches and warnings.
            guard->show(QStringLiteral("QrCodeDialog"),
                        {{QStringLiteral("label"), code}, {QStringLiteral("data"), link}});
        }
    };
    DialogHandle handle = host.show(QStringLiteral("StrangerCodeDialog"), {{QStringLiteral("code"), code}},
                                    std::move(onAnswer));
    if (!handle.isOpen()) {
        return nullptr;
    }
    return std::make_shared<ShownHostDialog>(std::move(handle));
}

}  // namespace kovra
