#include "screens/test_control.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <QVariant>

#include "models/cloud_favorite_device.h"
#include "models/transfer_progress.h"
#include "program/app_services.h"
#include "program/app_state.h"
#include "screens/app_navigator.h"
#include "services/cloud_favorites_service.h"
#include "services/transfer_tray_controller.h"
#include "utilities/async.h"
#include "utilities/logging.h"
#include "widgets/dialog_host.h"

namespace kovra {

namespace {

// A control that can press buttons must never exist on a user's desktop:
// only a process inside a namespace made by `ip netns` (a bind mount under
// /run/netns) gets one. Init's own namespace is not always readable.
bool inOwnNetworkNamespace() {
    struct stat own {};
    if (::stat("/proc/self/ns/net", &own) != 0) {
        return false;
    }
    const QDir named(QStringLiteral("/run/netns"));
    for (const QString& name : named.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        struct stat made {};
        if (::stat(QFile::encodeName(named.filePath(name)).constData(), &made) == 0 &&
            made.st_dev == own.st_dev && made.st_ino == own.st_ino) {
            return true;
        }
    }
    return false;
}

void say(const QString& text) {
    xPrint(QStringLiteral("TestControl: ") + text);
}

QObject* dialogItem(const QString& objectName) {
    DialogHost* host = UiHost::instance().dialogs();
    if (host == nullptr) {
        return nullptr;
    }
    for (QObject* dialog : host->openDialogs()) {
        if (QObject* item = dialog->findChild<QObject*>(objectName)) {
            return item;
        }
    }
    return nullptr;
}

void run(const QStringList& args) {
    const QString verb = args.value(0);
    if (verb == QLatin1String("text") && args.size() == 2) {
        QObject* item = dialogItem(args[1]);
        if (item == nullptr) {
            say(QStringLiteral("no ") + args[1]);
            return;
        }
        const QVariant content = item->property("content");
        say(QStringLiteral("%1=%2").arg(
            args[1], content.isValid() ? content.toString() : item->property("text").toString()));
    } else if (verb == QLatin1String("press") && args.size() == 2) {
        QObject* button = dialogItem(args[1]);
        // The button's own signal, so the view's handler is what answers.
        if (button == nullptr || !QMetaObject::invokeMethod(button, "clicked")) {
            say(QStringLiteral("no ") + args[1]);
            return;
        }
        say(QStringLiteral("pressed ") + args[1]);
    } else if (verb == QLatin1String("jobs")) {
        for (const auto& job : TransferTrayController::instance().jobs()) {
            say(QStringLiteral("job %1 title=%2 phase=%3")
                    .arg(job->id(), job->title(), transferPhaseText(job->progress()->value().phase())));
        }
        say(QStringLiteral("jobs end"));
    } else if (verb == QLatin1String("favourite-add") && args.size() == 4) {
        AppServices* services = AppState::instance().servicesIfBuilt();
        if (services == nullptr) {
            say(QStringLiteral("no services"));
            return;
        }
        CloudFavoriteDevice favourite;
        favourite.id = args[1];
        favourite.identity = args[2];
        favourite.name = args[3];
        favourite.favoritedAt = QDateTime::currentMSecsSinceEpoch();
        const QString id = favourite.id;
        spawn(
            [](AppServices* services, CloudFavoriteDevice favourite, QString id) -> QCoro::Task<void> {
                co_await services->favorites().add(std::move(favourite));
                say(QStringLiteral("favourite added ") + id);
            }(services, std::move(favourite), id),
            QStringLiteral("TestControl: favourite-add"));
    } else {
        say(QStringLiteral("unknown ") + args.join(QLatin1Char(' ')));
    }
}

}  // namespace

void installTestControl() {
    if (qEnvironmentVariable(kTestControlEnv) != QLatin1String("stdin") || !inOwnNetworkNamespace()) {
        return;
    }
    auto* notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, QCoreApplication::instance());
    auto partial = std::make_shared<QByteArray>();
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [notifier, partial] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            notifier->setEnabled(false);
            return;
        }
        partial->append(buffer, n);
        qsizetype end;
        while ((end = partial->indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(partial->left(end));
            partial->remove(0, end + 1);
            const QStringList args = line.split(QLatin1Char('\t'), Qt::SkipEmptyParts);
            if (!args.isEmpty()) {
                run(args);
            }
        }
    });
    say(QStringLiteral("listening on stdin"));
}

}  // namespace kovra
