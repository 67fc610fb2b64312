#include "app_entry.h"

#include <QLabel>
#include <QLayout>
#include <QObject>
#include <QPointer>

#include "engine/method_channel.h"
#include "services/identity_service.h"
#include "utilities/logging.h"
#include "services/shared_files_service.h"
#include "utilities/allocator_tuning.h"
#include "utilities/async.h"

namespace kovra {

namespace {

constexpr char kAppLinksChannelName[] = "com.mirtova.kovra/app_links";

// Holds the application's objects for the life of the view. Until the
// start-up coordinator exists, shared files and links are only kept here.
class ApplicationRuntime : public QObject {
public:
    ApplicationRuntime(engine::ApplicationContext& context)
        : QObject(context.view),
          _appLinks(QString::fromLatin1(kAppLinksChannelName), context.messenger),
          _sharedFiles(context.messenger) {
        auto* title = new QLabel(QStringLiteral("Kovra"), context.view);
        title->setTextFormat(Qt::PlainText);
        title->setAlignment(Qt::AlignCenter);
        _status = new QLabel(context.view);
        _status->setTextFormat(Qt::PlainText);
        _status->setAlignment(Qt::AlignCenter);
        context.view->layout()->addWidget(title);
        context.view->layout()->addWidget(_status);
        showStatus();

        _appLinks.setMethodCallHandler(engine::MethodChannel::AsyncHandler(
            [this](engine::MethodCall call) -> QCoro::Task<engine::MethodResponse> {
                if (call.method == QStringLiteral("appLink") &&
                    call.arguments.metaType().id() == QMetaType::QString) {
                    const QString link = call.arguments.toString();
                    if (!link.trimmed().isEmpty()) {
                        _pendingLink = link;
                        showStatus();
                    }
                }
                co_return engine::MethodResponse::success();
            }));
        spawn(showDeviceId(this), QStringLiteral("ApplicationRuntime: identity"));
        spawn(_sharedFiles.start(
                  [this](const QList<OutgoingFile>& files) {
                      _pendingFiles += files;
                      showStatus();
                  },
                  {}, {}),
              QStringLiteral("SharedFilesService: start failed"));
    }

private:
    static QCoro::Task<void> showDeviceId(ApplicationRuntime* self) {
        QPointer<ApplicationRuntime> guard(self);
        auto loading = IdentityService::load();
        std::unique_ptr<IdentityService> identity = co_await std::move(loading);
        if (guard) {
            guard->_deviceId = identity->deviceId();
            guard->showStatus();
        }
    }

    void showStatus() {
        QStringList lines;
        lines << (_deviceId.isEmpty() ? QStringLiteral("Device: loading")
                                      : QStringLiteral("Device: ") + _deviceId);
        if (!_pendingFiles.isEmpty()) {
            lines << QStringLiteral("%1 file(s) to send").arg(_pendingFiles.size());
        }
        _status->setText(lines.join(u'\n'));
    }

    engine::MethodChannel _appLinks;
    SharedFilesService _sharedFiles;
    QList<OutgoingFile> _pendingFiles;
    QString _pendingLink;
    QString _deviceId;
    QLabel* _status = nullptr;
};

}  // namespace

void runApplication(engine::ApplicationContext& context) {
    tuneAllocatorForTransfers();
    new ApplicationRuntime(context);
}

}  // namespace kovra
