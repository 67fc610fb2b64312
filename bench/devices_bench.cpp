// Device list benchmark: the list in the real root view (offscreen window)
// over a source faked in-process, 500 devices by default.
//
// Figures: the time from the source's change to the first frame drawn with
// rows (cold, then again after emptying the list); the CPU share of one
// core while every device announces itself once a second with a fresh
// ephemeral key and nothing shown changes (each announcement a change of
// its own, spread over the second), beside the same time with no
// announcements; the resident memory with the list filled against the
// empty list. Targets are printed beside; nothing is asserted.
//
// Options: --devices N (default 500), --seconds N (default 30).
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWidget>
#include <QQuickWindow>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <unistd.h>
#include <cstdio>
#include <memory>

#include "bench_loop.h"
#include "fake_preferences_store.h"
#include "no_keep_awake.h"
#include "process_stats.h"
#include "run_task.h"
#include "screens/app_navigator.h"
#include "screens/kovra_app.h"
#include "services/desktop/wakelock.h"
#include "services/device/app_settings.h"
#include "temp_profile.h"
#include "widgets/device_list_model.h"
#include "widgets/this_device_tile.h"
#include "window/window_control.h"

using namespace kovra;
using kovra::bench::cpuSeconds;
using kovra::bench::runLoopFor;
using kovra::bench::rssKib;
using kovra::test::runTask;
using kovra::test::waitUntil;

namespace {

class BenchSource : public DeviceListSource {
public:
    QList<DiscoveredDevice> table;
    QList<CloudFavoriteDevice> favs;

    QList<DiscoveredDevice> devices() const override { return table; }
    QList<CloudFavoriteDevice> favorites() const override { return favs; }
    bool advertising() const override { return true; }
    void push() { Q_EMIT changed(); }
};

QList<DiscoveredDevice> makeDevices(int count) {
    static const char* const platforms[] = {"linux", "windows", "macos", "android", "ios"};
    QList<DiscoveredDevice> devices;
    for (int i = 0; i < count; ++i) {
        DiscoveredDevice device;
        SignedLanDiscovery& d = device.discovery;
        d.id = QStringLiteral("device-%1").arg(i, 4, 10, QLatin1Char('0'));
        d.name = QStringLiteral("Device number %1").arg(i);
        d.platform = QString::fromLatin1(platforms[i % 5]);
        d.identity = QStringLiteral("identity-key-%1-xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx").arg(i);
        d.ephemeral = QStringLiteral("ephemeral-0");
        d.nonce = QStringLiteral("nonce-0");
        d.port = 53317;
        device.address = QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256);
        devices.append(device);
    }
    return devices;
}

const char kScene[] = R"(
import QtQuick
import Kovra

DeviceListView {
    anchors.fill: parent
    anchors.topMargin: Theme.appBarHeight
}
)";

int argValue(const QStringList& args, const QString& name, int fallback) {
    const qsizetype at = args.indexOf(name);
    bool ok = false;
    const int value = at >= 0 ? args.value(at + 1).toInt(&ok) : 0;
    return ok && value > 0 ? value : fallback;
}

struct Bench {
    BenchSource source;
    std::unique_ptr<KovraApp> app;
    std::unique_ptr<DeviceListModel> model;
    std::unique_ptr<ThisDeviceTileModel> thisDevice;
    QQuickItem* view = nullptr;
    QQuickItem* list = nullptr;

    // From a change of the source to the first frame drawn with rows.
    double fillMs(int devices) {
        QQuickWindow* window = app->widget()->quickWindow();
        bool drawn = false;
        QElapsedTimer clock;
        const QMetaObject::Connection watch = QObject::connect(window, &QQuickWindow::afterRendering, [&] {
            if (!drawn && list->property("count").toInt() > 0) {
                drawn = true;
            }
        });
        source.table = makeDevices(devices);
        clock.start();
        source.push();
        waitUntil([&] { return drawn; }, 10000);
        const double ms = double(clock.nsecsElapsed()) / 1e6;
        QObject::disconnect(watch);
        return drawn ? ms : -1;
    }

    void empty() {
        source.table.clear();
        source.push();
        waitUntil([&] { return list->property("count").toInt() == 0; });
    }

    // Runs the event loop for `seconds`, every device announcing itself
    // again once a second when `announce` is set.
    double cpuShare(int seconds, bool announce) {
        const qsizetype devices = source.table.size();
        QTimer tick;
        qsizetype next = 0;
        qint64 round = 0;
        const int intervalMs = std::max(1, int(1000 / std::max<qsizetype>(devices, 1)));
        const qsizetype perTick = std::max<qsizetype>(1, devices * intervalMs / 1000);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            for (qsizetype i = 0; i < perTick && devices > 0; ++i) {
                SignedLanDiscovery& d = source.table[next].discovery;
                d.ephemeral = QStringLiteral("ephemeral-%1").arg(round);
                d.nonce = QStringLiteral("nonce-%1").arg(round);
                source.push();
                if (++next == devices) {
                    next = 0;
                    ++round;
                }
            }
        });
        tick.setTimerType(Qt::PreciseTimer);
        if (announce) {
            tick.start(intervalMs);
        }
        int frames = 0;
        const QMetaObject::Connection counting = QObject::connect(
            app->widget()->quickWindow(), &QQuickWindow::afterRendering, [&] { ++frames; });
        const double before = cpuSeconds(getpid());
        QElapsedTimer wall;
        wall.start();
        runLoopFor(seconds * 1000);
        const double used = cpuSeconds(getpid()) - before;
        const double share = 100.0 * used / (double(wall.nsecsElapsed()) / 1e9);
        QObject::disconnect(counting);
        std::printf("  frames drawn: %.1f per second\n", frames / (double(wall.nsecsElapsed()) / 1e9));
        if (announce) {
            std::printf("  announcements: %lld (%.0f per second)\n", static_cast<long long>(round * devices + next),
                        double(round * devices + next) / (double(wall.nsecsElapsed()) / 1e9));
        }
        return share;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    test::TempProfile::process();
    QApplication application(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const int devices = argValue(args, QStringLiteral("--devices"), 500);
    const int seconds = argValue(args, QStringLiteral("--seconds"), 30);

    test::FakePreferencesStore store;
    // The list's own cost: without a GPU every frame of the drifting cover
    // is drawn in software, which would be measured as the list's.
    if (!args.contains(QStringLiteral("--moving-cover"))) {
        store.setBool(AppSettings::kReduceMotionKey, true);
    }
    test::NoKeepAwake keepAwake;
    AppSettings::resetForTest({&store, [] { return QStringList{QStringLiteral("en-US")}; }});
    runTask(AppSettings::instance().load());
    Wakelock::setBackendForTest(&keepAwake);

    QWidget window;
    window.setWindowTitle(QStringLiteral("Kovra"));
    window.setLayout(new QVBoxLayout);
    window.layout()->setContentsMargins(0, 0, 0, 0);
    auto* holder = new QWidget(&window);
    holder->setLayout(new QVBoxLayout);
    holder->layout()->setContentsMargins(0, 0, 0, 0);
    window.layout()->addWidget(holder);

    Bench bench;
    bench.app = std::make_unique<KovraApp>(*holder, AppSettings::instance(), KovraAppOptions{});
    if (!bench.app->isLoaded()) {
        std::fprintf(stderr, "the root view did not load\n");
        return 1;
    }
    // A still page under the list: the first route, without services, would
    // keep its loading spinner turning and measure that instead.
    bench.app->navigator().replaceNamed(QStringLiteral("/family"));
    platform::WindowControl control;
    control.attach(holder);
    control.setSizes(kWindowSize, kMinimumWindowSize);
    control.show();
    waitUntil([&] { return window.isVisible() && bench.app->widget()->isVisible(); });

    bench.model = std::make_unique<DeviceListModel>(bench.source);
    bench.thisDevice = std::make_unique<ThisDeviceTileModel>(
        [] { return ThisDeviceInfo{QStringLiteral("Bench PC"), QStringLiteral("10.255.0.1")}; },
        bench.app->navigator(), [] {});
    QQmlComponent component(bench.app->engine());
    component.setData(kScene, QUrl(QStringLiteral("qrc:/bench/device_list.qml")));
    QObject* object = component.createWithInitialProperties(
        {{QStringLiteral("parent"), QVariant::fromValue(bench.app->rootItem())},
         {QStringLiteral("devices"), QVariant::fromValue<QObject*>(bench.model.get())},
         {QStringLiteral("thisDevice"), QVariant::fromValue<QObject*>(bench.thisDevice.get())}});
    if (object == nullptr) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }
    bench.view = qobject_cast<QQuickItem*>(object);
    bench.list = bench.view->findChild<QQuickItem*>(QStringLiteral("deviceListView"));
    // Settle the empty list first: its frames, and the memory it holds.
    runLoopFor(1000);
    const long emptyRss = rssKib(getpid());

    std::printf("device list, %d devices, %s renderer\n", devices,
                qPrintable(QString::fromLatin1(qgetenv("QT_QPA_PLATFORM"))));
    const double coldMs = bench.fillMs(devices);
    bench.empty();
    const double warmMs = bench.fillMs(devices);
    std::printf("first frame with rows: %.1f ms cold, %.1f ms again (target < 150 ms)\n", coldMs, warmMs);

    const long fullRss = rssKib(getpid());
    const double idle = bench.cpuShare(std::max(5, seconds / 3), false);
    std::printf("CPU with nothing announced: %.2f %% of a core\n", idle);
    const double busy = bench.cpuShare(seconds, true);
    std::printf("CPU over %d s of every device announcing each second: %.2f %% of a core (target < 5 %%)\n",
                seconds, busy);
    const long afterRss = rssKib(getpid());
    std::printf("RSS: empty list %.1f MiB, filled %.1f MiB (%+.1f MiB), after the announcements %.1f MiB "
                "(%+.1f MiB) (target <= +20 MiB)\n",
                emptyRss / 1024.0, fullRss / 1024.0, (fullRss - emptyRss) / 1024.0, afterRss / 1024.0,
                (afterRss - emptyRss) / 1024.0);

    delete bench.view;
    bench.thisDevice.reset();
    bench.model.reset();
    bench.app.reset();
    Wakelock::setBackendForTest(nullptr);
    return 0;
}
