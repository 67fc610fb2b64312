// A headless node: one device's discovery, local server and sender, driven by
// commands on stdin and reporting one line per event on stdout. For the
// end-to-end tests and the benchmark only; never installed.
//
// Commands (fields split by tabs when the line has one, else by spaces):
//   send <deviceId> <file>...   start a batch; prints "send-started send=<n>"
//   cancel [<n>]                cancel one send, or every running one
//   accept-all | decline-all    how incoming requests are answered
//   devices                     one "device ..." line per table entry
//   probe                       send an announcement that asks for replies
//   stats                       CPU, peak memory and event-loop stall so far
//   reset-stall                 start measuring the stall afresh
//   quit
// Cloud commands (node_cloud.cpp), against --cloud-endpoint or KOVRA_CLOUD_ENDPOINT:
//   cloud-register              register, publish the prekey, open the events
//                               socket; reopened 2 s after any loss
//   cloud-identity              "cloud-identity id=... identity=..."
//   cloud-send <deviceId> <file>...   prints "cloud-send-started send=<n>"
//   cloud-code-send <file>...   a send by code; "cloud-code-created send=<n> ... code=<code>"
//                               once the cloud made it (the code only here, never in the log)
//   cloud-envelope-send <id,id,...> <file>...   one envelope to several devices
//   cloud-claim <code>          "cloud-claim-started claim=<n>", then "cloud-claimed claim=<n>
//                               transfer=<id>" and the receive's lines, or "cloud-claim-failed"
//   cloud-cancel-send [<n>] | cloud-cancel-receive [<transferId>]
//   cloud-auto all|favourites|ask     how incoming transfers are answered
//                               (default favourites: id and identity key match)
//   cloud-accept <transferId> | cloud-decline <transferId>   answer one asked
//   cloud-favourite-add <deviceId> <identityKey> [name] | cloud-favourite-remove <deviceId>
//   favourite-link              "favourite-link link=<link>": the web link the program's
//                               Settings hands out, over a freshly signed record
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <map>
#include <memory>

#include "build_constants.h"
#include "models/discovery_message.h"
#include "node_cloud.h"
#include "os/allocator_tuning.h"
#include "program/app_services.h"
#include "services/device/identity_service.h"
#include "services/lan/discovery_service.h"
#include "utilities/async.h"
#include "utilities/base64url.h"
#include "utilities/errors.h"

using namespace kovra;

namespace {

void emitLine(const QString& line) {
    const QByteArray bytes = line.toUtf8() + '\n';
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fflush(stdout);
}

// Values that may hold spaces are quoted with their quotes and backslashes escaped.
QString quoted(const QString& value) {
    QString out = value;
    out.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('"'), QStringLiteral("\\\""));
    out.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return QLatin1Char('"') + out + QLatin1Char('"');
}

QString optionValue(const QStringList& args, const QString& name, const QString& fallback = {}) {
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args.at(i + 1) : fallback;
}

double cpuSeconds(int who, bool system) {
    rusage usage{};
    getrusage(who, &usage);
    const timeval& t = system ? usage.ru_stime : usage.ru_utime;
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

long peakRssKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Not a coroutine lambda: its captures would die with the std::function.
QCoro::Task<QString> folderTask(QString folder) {
    co_return folder;
}

class Node : public QObject {
public:
    Node(std::unique_ptr<AppServices> services, bool acceptAll)
        : _services(std::move(services)), _acceptAll(acceptAll) {
        _services->setAcceptRequestHandler(
            [this](std::shared_ptr<LanAcceptRequest> request) { return decide(std::move(request)); });
        connect(_services.get(), &AppServices::fileReceived, this,
                [](const QString& sender, const QString& path, const QString& name, bool) {
                    emitLine(QStringLiteral("received sender=%1 size=%2 name=%3 path=%4")
                                 .arg(sender)
                                 .arg(QFileInfo(path).size())
                                 .arg(quoted(name), quoted(path)));
                });
        connect(_services.get(), &AppServices::batchDone, this,
                [](const QString& sender) { emitLine(QStringLiteral("batch-done sender=") + sender); });
        connect(_services.get(), &AppServices::uploadFailed, this,
                [](const QString& sender, const QString& name, const QString& error) {
                    emitLine(QStringLiteral("upload-failed sender=%1 name=%2 error=%3")
                                 .arg(sender, quoted(name), quoted(error)));
                });
        connect(&_services->discovery(), &DiscoveryService::changed, this, [this] { reportNewDevices(); });

        // Event-loop stall: how late a 16 ms timer fires.
        _tick.setTimerType(Qt::PreciseTimer);
        _tick.setInterval(16);
        connect(&_tick, &QTimer::timeout, this, [this] {
            const qint64 gap = _sinceTick.restart();
            _stallMs = std::max(_stallMs, gap - 16);
        });
    }

    void start() {
        emitLine(QStringLiteral("ready id=%1 port=%2 name=%3")
                     .arg(_services->identity().deviceId())
                     .arg(_services->lanServer().port())
                     .arg(quoted(_services->deviceName())));
        _sinceTick.start();
        _tick.start();
    }

    void command(const QString& line) {
        QStringList args = line.contains(QLatin1Char('\t'))
                               ? line.split(QLatin1Char('\t'), Qt::SkipEmptyParts)
                               : line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (args.isEmpty()) {
            return;
        }
        const QString verb = args.takeFirst();
        if (verb == QLatin1String("send") && args.size() >= 1) {
            const QString target = args.takeFirst();
            startSend(target, args);
        } else if (verb == QLatin1String("cancel")) {
            for (auto& [id, flag] : _cancelled) {
                if (args.isEmpty() || QString::number(id) == args.first()) {
                    *flag = true;
                }
            }
        } else if (verb == QLatin1String("accept-all")) {
            _acceptAll = true;
        } else if (verb == QLatin1String("decline-all")) {
            _acceptAll = false;
        } else if (verb == QLatin1String("devices")) {
            for (const DiscoveredDevice& d : _services->discovery().devices()) {
                emitLine(deviceLine(QStringLiteral("device"), d));
            }
            emitLine(QStringLiteral("devices-end"));
        } else if (verb == QLatin1String("probe")) {
            _services->discovery().sendAdvertisementNow();
        } else if (verb == QLatin1String("stats")) {
            emitLine(QStringLiteral("stats cpu_user_s=%1 cpu_sys_s=%2 rss_peak_kib=%3 stall_max_ms=%4")
                         .arg(cpuSeconds(RUSAGE_SELF, false), 0, 'f', 3)
                         .arg(cpuSeconds(RUSAGE_SELF, true), 0, 'f', 3)
                         .arg(peakRssKib())
                         .arg(_stallMs));
        } else if (verb == QLatin1String("reset-stall")) {
            _stallMs = 0;
        } else if (verb == QLatin1String("quit")) {
            QCoreApplication::quit();
        } else if (_cloud && _cloud->command(verb, args)) {
        } else {
            emitLine(QStringLiteral("error unknown command ") + quoted(line));
        }
    }

    // The commands hold the services by reference: declared after them, so
    // they go first.
    void setCloud(std::unique_ptr<node::NodeCloud> cloud) { _cloud = std::move(cloud); }

private:
    QCoro::Task<void> decide(std::shared_ptr<LanAcceptRequest> request) {
        emitLine(QStringLiteral("request from=%1 name=%2 files=%3 bytes=%4")
                     .arg(request->id, quoted(request->name))
                     .arg(request->fileCount)
                     .arg(request->totalBytes));
        if (_acceptAll) {
            request->accept();
            emitLine(QStringLiteral("accepted from=") + request->id);
        } else {
            request->decline();
            emitLine(QStringLiteral("declined from=") + request->id);
        }
        co_return;
    }

    static QString deviceLine(const QString& kind, const DiscoveredDevice& d) {
        return QStringLiteral("%1 id=%2 address=%3 port=%4 name=%5")
            .arg(kind, d.discovery.id, d.address)
            .arg(d.discovery.port)
            .arg(quoted(d.discovery.name));
    }

    void reportNewDevices() {
        for (const DiscoveredDevice& d : _services->discovery().devices()) {
            const QString key = d.discovery.id + QLatin1Char('@') + d.address + QLatin1Char(':') +
                                QString::number(d.discovery.port);
            if (!_reported.contains(key)) {
                _reported.insert(key);
                emitLine(deviceLine(QStringLiteral("discovered"), d));
            }
        }
    }

    void startSend(const QString& target, const QStringList& paths) {
        const int sendId = ++_sends;
        std::optional<DiscoveredDevice> device;
        for (const DiscoveredDevice& d : _services->discovery().devices()) {
            if (d.discovery.id == target) {
                device = d;
            }
        }
        if (!device) {
            emitLine(QStringLiteral("send-failed send=%1 error=%2")
                         .arg(sendId)
                         .arg(quoted(QStringLiteral("unknown device"))));
            return;
        }
        std::vector<OutgoingFile> files;
        for (const QString& path : paths) {
            const QFileInfo info(path);
            files.push_back(
                OutgoingFile{info.absoluteFilePath(), info.fileName(), info.size(), std::nullopt});
        }
        auto cancelled = std::make_shared<bool>(false);
        _cancelled[sendId] = cancelled;
        emitLine(QStringLiteral("send-started send=%1 files=%2").arg(sendId).arg(files.size()));
        spawn(runSend(sendId, *device, std::move(files), cancelled), QStringLiteral("kovra_node: send"));
    }

    QCoro::Task<void> runSend(int sendId, DiscoveredDevice device, std::vector<OutgoingFile> files,
                              std::shared_ptr<bool> cancelled) {
        QElapsedTimer timer;
        timer.start();
        try {
            auto sending = _services->sendToDevice(
                std::move(device), std::move(files), [cancelled] { return *cancelled; },
                [sendId] { emitLine(QStringLiteral("send-accepted send=%1").arg(sendId)); },
                [sendId](const LanSendProgress& p) {
                    emitLine(QStringLiteral("progress send=%1 files=%2/%3 bytes=%4/%5 file=%6")
                                 .arg(sendId)
                                 .arg(p.filesDone)
                                 .arg(p.filesTotal)
                                 .arg(p.bytesDone)
                                 .arg(p.bytesTotal)
                                 .arg(quoted(p.currentFileName)));
                });
            const double bps = co_await std::move(sending);
            emitLine(QStringLiteral("send-done send=%1 bps=%2 ms=%3")
                         .arg(sendId)
                         .arg(qint64(bps))
                         .arg(timer.elapsed()));
        } catch (const std::exception& e) {
            emitLine(QStringLiteral("send-failed send=%1 ms=%2 error=%3")
                         .arg(sendId)
                         .arg(timer.elapsed())
                         .arg(quoted(errorText(e))));
        }
        _cancelled.erase(sendId);
    }

    std::unique_ptr<AppServices> _services;
    bool _acceptAll;
    QSet<QString> _reported;
    std::map<int, std::shared_ptr<bool>> _cancelled;
    int _sends = 0;
    QTimer _tick;
    QElapsedTimer _sinceTick;
    qint64 _stallMs = 0;
    std::unique_ptr<node::NodeCloud> _cloud;
};

// Discovery multicasts on every usable interface: run only inside a
// namespace made with "ip netns add" (a test's own), never in the machine's.
bool inNamedNetworkNamespace() {
    struct stat self {};
    if (stat("/proc/self/ns/net", &self) != 0) {
        return false;
    }
    for (const QFileInfo& entry :
         QDir(QStringLiteral("/run/netns")).entryInfoList(QDir::Files | QDir::System)) {
        struct stat ns {};
        if (stat(entry.filePath().toLocal8Bit().constData(), &ns) == 0 && ns.st_ino == self.st_ino &&
            ns.st_dev == self.st_dev) {
            return true;
        }
    }
    return false;
}

QCoro::Task<void> startNode(std::unique_ptr<Node>* node, QSocketNotifier* input, QString name,
                            QString receiveDir, bool acceptAll, node::NodeCloudOptions cloudOptions) {
    std::unique_ptr<AppServices> services;
    try {
        // The program's own container; only the name, the receive folder and
        // the cloud's address and limits come from the command line.
        AppServicesSeams seams;
        seams.computerName = [name] { return name; };
        QDir().mkpath(receiveDir);
        seams.receiveDirectory = [receiveDir] { return folderTask(receiveDir); };
        seams.cloudEndpoint = cloudOptions.endpoint;
        seams.cloudLimits = cloudOptions.limits;
        seams.cloudEventsTimings = cloudOptions.events;
        services = co_await AppServices::init(std::move(seams));
    } catch (const std::exception& e) {
        emitLine(QStringLiteral("error services ") + quoted(errorText(e)));
        QCoreApplication::exit(1);
        co_return;
    }
    if (!cloudOptions.endpointIgnored.isEmpty()) {
        emitLine(QStringLiteral("error cloud-endpoint ") + quoted(cloudOptions.endpointIgnored));
    }
    auto commands = std::make_unique<node::NodeCloud>(
        node::NodeCloudServices{services->identity(), services->cloudApi(), services->cloudTransfers(),
                                services->cloudEvents(), services->favorites()},
        name, receiveDir, [](const QString& line) { emitLine(line); }, cloudOptions.reconnectMs);
    *node = std::make_unique<Node>(std::move(services), acceptAll);
    (*node)->setCloud(std::move(commands));
    (*node)->start();
    input->setEnabled(true);
}

}  // namespace

int main(int argc, char** argv) {
    // As the application's start does; KOVRA_DEFAULT_MALLOC=1 measures without.
    if (qEnvironmentVariableIntValue("KOVRA_DEFAULT_MALLOC") != 1) {
        os::tuneAllocatorForTransfers();
    }
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString profile =
        optionValue(args, QStringLiteral("--profile"), qEnvironmentVariable("KOVRA_PROFILE_DIR"));
    if (profile.isEmpty()) {
        fprintf(stderr,
                "usage: kovra_node --profile DIR [--name NAME] [--receive-dir DIR] [--decline]\n"
                "       (or KOVRA_PROFILE_DIR); run only inside a network namespace of your own\n");
        return 2;
    }
    const QString name = optionValue(args, QStringLiteral("--name"), QStringLiteral("Node"));
    const QString receiveDir = optionValue(args, QStringLiteral("--receive-dir"),
                                           QDir(profile).filePath(QStringLiteral("received")));

    if (!inNamedNetworkNamespace()) {
        fprintf(stderr,
                "kovra_node: refusing to run outside a network namespace of its own "
                "(use ip netns exec, see scripts/netns)\n");
        return 3;
    }
    // The identity lives in the profile folder (its key file beside it):
    // never in the desktop keyring of whoever runs the tests.
    qputenv("KOVRA_PROFILE_DIR", profile.toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    QDir().mkpath(profile);

    std::unique_ptr<Node> node;
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    input.setEnabled(false);
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    // stdin: whole lines become commands; end of input quits.
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        while (true) {
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) {
                pending.append(buffer, qsizetype(n));
                continue;
            }
            if (n == 0) {
                input.setEnabled(false);
                QCoreApplication::quit();
            }
            break;
        }
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            node->command(line);
        }
    });
    spawn(startNode(&node, &input, name, receiveDir, !args.contains(QStringLiteral("--decline")),
                    node::nodeCloudOptions(args)),
          QStringLiteral("kovra_node: start"));
    const int code = app.exec();
    // The services go before the application object.
    node.reset();
    return code;
}
