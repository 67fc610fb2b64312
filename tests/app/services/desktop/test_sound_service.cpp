#include <gtest/gtest.h>

#include <QFile>
#include <QSoundEffect>
#include <QStringList>

#include "run_task.h"
#include "services/desktop/sound_service.h"
#include "sound/audio_backend.h"
#include "utilities/logging.h"

using namespace kovra;

namespace {

struct FakeAudio final : platform::AudioBackend {
    struct Player final : platform::AudioPlayer {
        FakeAudio* audio;
        int id;
        ErrorHandler handler;
        bool disposed = false;
        Player(FakeAudio* a, int i) : audio(a), id(i) {}
        void log(const QString& what) { audio->calls << QStringLiteral("%1#%2").arg(what).arg(id); }
        void onError(ErrorHandler h) override { handler = std::move(h); }
        void stop() override { log("stop"); }
        void setVolume(double v) override { log(QStringLiteral("volume=%1").arg(v)); }
        void play(const QString& asset) override {
            log("play " + asset);
            if (audio->failNextPlay) {
                audio->failNextPlay = false;
                throw platform::AudioError("device busy");
            }
        }
        void dispose() override {
            log("dispose");
            disposed = true;
            handler = nullptr;
            if (audio->failDispose) {
                throw platform::AudioError("dispose failed");
            }
        }
    };

    std::vector<std::unique_ptr<Player>> players;
    QStringList calls;
    bool failNextPlay = false;
    bool failDispose = false;

    platform::AudioPlayer* createPlayer() override {
        players.push_back(std::make_unique<Player>(this, int(players.size()) + 1));
        calls << QStringLiteral("create#%1").arg(players.size());
        return players.back().get();
    }
};

struct SoundFixture : ::testing::Test {
    FakeAudio audio;
    void SetUp() override {
        setAudioBackendForTest(&audio);
        pauseLogRecording();
        resumeLogRecording();
    }
    void TearDown() override { setAudioBackendForTest(nullptr); }
};

}  // namespace

TEST_F(SoundFixture, EachSoundKeepsOnePlayerAndRestartsItOnEveryPlay) {
    playSentSound();
    playSentSound();
    playReceivedSound();
    EXPECT_EQ(audio.calls, (QStringList{"create#1", "stop#1", "volume=1#1", "play sounds/sent.wav#1",
                                        "stop#1", "volume=1#1", "play sounds/sent.wav#1", "create#2",
                                        "stop#2", "volume=1#2", "play sounds/received.wav#2"}));
    EXPECT_TRUE(dumpLogs().isEmpty());
}

TEST_F(SoundFixture, AFailedPlayerIsLoggedDiscardedAndReplacedOnTheNextPlay) {
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* error;
    };
    const Case cases[] = {
        {"play throws", [&] { audio.failNextPlay = true; }, "device busy"},
        {"player reports later", [] {}, "decoder error"},
        {"disposal throws too", [&] { audio.failNextPlay = audio.failDispose = true; }, "device busy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setAudioBackendForTest(&audio);
        audio.players.clear();
        audio.calls.clear();
        audio.failDispose = false;
        pauseLogRecording();
        resumeLogRecording();

        c.fail();
        playReceivedSound();
        if (!audio.players[0]->disposed) {
            audio.players[0]->handler(QStringLiteral("decoder error"));
        }
        EXPECT_TRUE(audio.players[0]->disposed);
        EXPECT_FALSE(receivedSoundPlayer().hasPlayer());
        ASSERT_EQ(dumpLogs().size(), 1);
        EXPECT_TRUE(dumpLogs()[0].endsWith(
            QStringLiteral(" : SoundService: error playing sounds/received.wav: ") + c.error));

        audio.failDispose = false;
        playReceivedSound();
        ASSERT_EQ(audio.players.size(), 2u);
        EXPECT_EQ(audio.calls.last(), "play sounds/received.wav#2");
        EXPECT_TRUE(receivedSoundPlayer().hasPlayer());
        EXPECT_EQ(dumpLogs().size(), 1);
    }
}

TEST(SoundAssets, BothSoundsAreEmbeddedAndLoadAsEffects) {
    for (const QString& asset : {kSentSoundAsset, kReceivedSoundAsset}) {
        SCOPED_TRACE(asset.toStdString());
        QFile file(QStringLiteral(":/assets/") + asset);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_LT(file.size(), 100 * 1024);
        QSoundEffect effect;
        effect.setSource(QUrl(QStringLiteral("qrc:/assets/") + asset));
        ASSERT_TRUE(test::waitUntil([&] {
            return effect.status() != QSoundEffect::Loading && effect.status() != QSoundEffect::Null;
        }));
        EXPECT_EQ(effect.status(), QSoundEffect::Ready);
    }
}
