#pragma once

// What the transfer-flow tests share: a scripted screen, a receiving
// container on the cloud stand-in with its real app state, settings, tray
// and keep-awake, and counters for the sounds.
#include <gtest/gtest.h>

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>

#include "../program/quiet_network.h"
#include "cloud_emulator/cloud_emulator.h"
#include "cloud_test_peer.h"
#include "fake_clipboard.h"
#include "fake_preferences_store.h"
#include "fake_secure_key_store.h"
#include "flows/screen_port.h"
#include "flows/transfer_flows.h"
#include "free_ports.h"
#include "keep_awake/keep_awake_backend.h"
#include "log_capture.h"
#include "no_keep_awake.h"
#include "program/app_services.h"
#include "program/app_state.h"
#include "run_task.h"
#include "services/desktop/sound_service.h"
#include "services/desktop/transfer_tray_controller.h"
#include "services/desktop/wakelock.h"
#include "services/device/app_settings.h"
#include "sound/audio_backend.h"
#include "models/discovery_message.h"
#include "services/device/identity_service.h"
#include "services/lan/lan_server.h"
#include "share/share_service.h"
#include "utilities/base64url.h"
#include "utilities/errors.h"
#include "utilities/json_parse.h"

namespace kovra::test {

// A code dialog on the fake screen: open until closed through its handle
// (or by the test, as a user would).
struct FakeCodeDialog final : ShownDialog {
    bool isOpen() const override { return open; }
    void close() override {
        open = false;
        ++closes;
    }
    QString code;
    QString link;
    bool open = true;
    int closes = 0;
};

// One favourite offer: its name, whether it stays until acted on, and Add.
struct FavoriteOffer {
    QString name;
    bool persistent = false;
    std::function<void()> onAdd;
};

// A screen whose dialogs answer as the test says. An accept dialog without
// a scripted answer stays open until the test answers it or the screen goes.
class FakeScreen final : public ScreenPort {
public:
    explicit FakeScreen(ScreenKind kind = ScreenKind::home) : _kind(kind) {}
    ScreenKind kind() const override { return _kind; }
    bool mounted() const override { return isMounted; }

    void showSnackBar(const QString& title, const std::optional<QString>& line) override {
        snacks.append(title + QStringLiteral(" | ") + line.value_or(QString()));
    }
    QCoro::Task<std::optional<bool>> askCloudAccept(QString senderName, qint64 fileCount,
                                                    qint64 totalBytes) override {
        accepts.append(QStringLiteral("%1 %2 %3").arg(senderName).arg(fileCount).arg(totalBytes));
        const std::shared_ptr<bool> alive = _alive;
        while (!acceptAnswer && isMounted) {
            QCoro::Task<void> pausing = pause();
            co_await std::move(pausing);
            if (!*alive) {
                co_return std::nullopt;
            }
        }
        if (!isMounted) {
            co_return std::nullopt;
        }
        co_return acceptAnswer;
    }
    QCoro::Task<std::optional<QString>> askReceiveCode() override { co_return codeAnswer; }
    QCoro::Task<std::optional<LanFailureAnswer>> askLanFailure(LanFailureKind kind, QString device) override {
        lanDialogs.append(QStringLiteral("%1 %2").arg(int(kind)).arg(device));
        co_return lanAnswers.isEmpty() ? std::nullopt : std::optional(lanAnswers.takeFirst());
    }
    QCoro::Task<std::optional<QList<OutgoingFile>>> pickFiles(bool photos) override {
        picks.append(photos ? QStringLiteral("photos") : QStringLiteral("files"));
        const std::shared_ptr<bool> alive = _alive;
        while (holdPicker && *alive) {
            QCoro::Task<void> pausing = pause();
            co_await std::move(pausing);
        }
        if (pickerBusy) {
            throw PickerAlreadyActive(QStringLiteral("already_active"));
        }
        co_return picked;
    }
    void beginImport() override { imports.append(QStringLiteral("begin")); }
    void endImport() override { imports.append(QStringLiteral("end")); }
    std::shared_ptr<ShownDialog> showCodeDialog(const QString& code, const QString& link) override {
        auto dialog = std::make_shared<FakeCodeDialog>();
        dialog->code = code;
        dialog->link = link;
        codeDialogs.append(dialog);
        return dialog;
    }
    void offerFavorite(const QString& name, bool persistent, std::function<void()> onAdd) override {
        offers.append({name, persistent, std::move(onAdd)});
    }
    std::optional<QList<OutgoingFile>> pendingFiles() const override { return pending; }
    void setPendingFiles(std::optional<QList<OutgoingFile>> files) override { pending = std::move(files); }
    QList<GroupDestination> groups() const override { return shownGroups; }
    GroupDialogs* groupDialogs() override { return dialogs; }
    void setSendingToGroup(bool sending) override { sendingMarks.append(sending); }

    ~FakeScreen() override { *_alive = false; }
    static QCoro::Task<void> pause() { co_await QCoro::sleepFor(std::chrono::milliseconds(5)); }

    bool isMounted = true;
    std::optional<bool> acceptAnswer;
    std::optional<QString> codeAnswer;
    QList<LanFailureAnswer> lanAnswers;
    QStringList accepts;
    QStringList snacks;
    QStringList lanDialogs;
    std::optional<QList<OutgoingFile>> picked;
    bool holdPicker = false;
    bool pickerBusy = false;
    QStringList picks;
    QStringList imports;
    std::optional<QList<OutgoingFile>> pending;
    QList<std::shared_ptr<FakeCodeDialog>> codeDialogs;
    QList<FavoriteOffer> offers;
    QList<GroupDestination> shownGroups;
    GroupDialogs* dialogs = nullptr;
    QList<bool> sendingMarks;  // every change of the sending-to-a-group flag

private:
    ScreenKind _kind;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// Counts the sounds started; nothing is played.
struct CountingAudio final : platform::AudioBackend {
    struct Player final : platform::AudioPlayer {
        explicit Player(CountingAudio* owner) : owner(owner) {}
        void onError(ErrorHandler) override {}
        void stop() override {}
        void setVolume(double) override {}
        void play(const QString& asset) override { owner->played.append(asset); }
        void dispose() override {}
        CountingAudio* owner;
    };
    platform::AudioPlayer* createPlayer() override {
        players.push_back(std::make_unique<Player>(this));
        return players.back().get();
    }
    int count(const QString& asset) const { return int(played.count(asset)); }
    std::vector<std::unique_ptr<Player>> players;
    QStringList played;
};

inline QCoro::Task<QString> folderTask(QString folder) {
    co_return folder;
}

// One installation: its keys, its preferences, its inbox and, once started,
// its app state with the built container and its flows.
struct Installation {
    explicit Installation(QString name) : name(std::move(name)) {}

    AppServicesSeams seams(const QString& endpoint) {
        AppServicesSeams s;
        s.secureStore = store;
        s.network = &network;
        s.interfaces = [] { return QList<AddressInterface>{}; };
        const QString deviceName = name;
        s.computerName = [deviceName] { return deviceName; };
        s.cloudEndpoint = QUrl(endpoint);
        // The record's language is read at every build, so a failing read
        // makes the signed record fail to build.
        s.localeTag = [this]() -> QString {
            if (recordFails) {
                throw StateError(QStringLiteral("Identity keypair missing from secure storage"));
            }
            return QStringLiteral("en");
        };
        const QString folder = inbox.path();
        s.receiveDirectory = [folder] { return folderTask(folder); };
        s.lanBasePort = test::freePortRange(kLanServerPortCount);
        s.clock = clock;
        s.sleeper = sleeper;
        s.cloudLimits = cloudLimits;
        return s;
    }
    // A fresh app state over the same preferences, as after a restart.
    void start(const QString& endpoint, TransferTrayController& tray) {
        flows.reset();
        state.reset();
        state = std::make_unique<AppState>(
            AppStateSeams{[this, endpoint]() -> QCoro::Task<std::unique_ptr<AppServices>> {
                              return AppServices::init(seams(endpoint));
                          },
                          &prefs});
        runTask(state->services(), 20'000);
        TransferFlowsSeams f;
        const QString folder = inbox.path();
        f.receiveFolder = [folder] { return folderTask(folder); };
        f.discoveredDevices = [this] { return discovered; };
        f.sleeper = flowSleeper;
        f.share = &share;
        flows = std::make_unique<TransferFlows>(*state, tray, AppSettings::instance(), f);
    }
    AppServices& services() const { return *state->servicesIfBuilt(); }
    QString id() const { return services().identity().deviceId(); }
    QStringList inboxNames() const {
        QStringList names = QDir(inbox.path()).entryList(QDir::Files | QDir::Hidden);
        names.sort();
        return names;
    }
    ~Installation() {
        flows.reset();
        if (state) {
            // A build still running holds this installation's parts.
            test::waitUntil([&] { return !state->servicesBuildRunning(); }, 20000);
            state->releaseServices();
        }
    }

    QString name;
    std::shared_ptr<FakeSecureKeyStore> store = std::make_shared<FakeSecureKeyStore>();
    QuietNetwork network;
    QTemporaryDir inbox;
    FakePreferencesStore prefs;
    std::unique_ptr<AppState> state;
    std::unique_ptr<TransferFlows> flows;
    // What its receive jobs share goes on a clipboard of its own.
    FakeClipboard clipboard;
    platform::ClipboardShareService share{clipboard};
    // What this installation's discovery has found.
    QList<DiscoveredDevice> discovered;
    bool recordFails = false;
    // Set before start: the container's time and cloud limits, and the
    // flows' own waits (none: the real ones).
    Clock* clock = nullptr;
    Sleeper* sleeper = nullptr;
    CloudHttpLimits cloudLimits;
    Sleeper* flowSleeper = nullptr;
};

// `from`'s own signed announcement arriving at `to`'s discovery from
// loopback, as the network would carry it.
inline void announceOnLan(Installation& from, Installation& to, const QString& name) {
    IdentityService& identity = from.services().identity();
    const QString nonce = newNonce();
    const QString sig = runTask(identity.signPayload(signedLanDiscoveryPayload(
        from.id(), name, QStringLiteral("linux"), identity.identityPublicKey(), identity.ephemeralPublicKey(), nonce)));
    const Json announcement =
        DiscoveryMessage::signedLan(false, from.id(), identity.identityPublicKey(), identity.ephemeralPublicKey(),
                                    from.services().lanServer().port(), name, nonce, sig, Clock::system().nowSeconds())
            .toJson();
    to.network.deliver(toJsonBytes(announcement), QStringLiteral("127.0.0.1"));
}

// The process-wide pieces every flow test resets: settings, keep-awake,
// sounds and the log.
struct FlowEnvironment {
    FlowEnvironment() {
        AppSettings::resetForTest({&settingsStore, [] { return QStringList{QStringLiteral("en")}; }});
        runTask(AppSettings::instance().load());
        Wakelock::setBackendForTest(&keepAwake);
        setAudioBackendForTest(&audio);
        log.clear();
    }
    ~FlowEnvironment() {
        setAudioBackendForTest(nullptr);
        Wakelock::setBackendForTest(nullptr);
        AppSettings::resetForTest();
    }
    FakePreferencesStore settingsStore;
    NoKeepAwake keepAwake;
    CountingAudio audio;
    LogCapture log;
};

inline OutgoingFile memoryFile(const QString& name, qint64 size, int seed) {
    return OutgoingFile{{}, name, size, patternBytes(size, seed)};
}

}  // namespace kovra::test
