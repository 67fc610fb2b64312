#pragma once

#include <QString>

namespace kovra {

namespace platform {
class AudioBackend;
class AudioPlayer;
}  // namespace platform

inline const QString kSentSoundAsset = QStringLiteral("sounds/sent.wav");
inline const QString kReceivedSoundAsset = QStringLiteral("sounds/received.wav");

// Start the sound and return at once; failures are only logged.
void playSentSound();
void playReceivedSound();

// One short sound and its player, made on first play. A player that fails is
// thrown away, so the next play starts with a fresh one.
class EffectPlayer {
public:
    explicit EffectPlayer(QString assetPath) : _assetPath(std::move(assetPath)) {}
    EffectPlayer(const EffectPlayer&) = delete;
    EffectPlayer& operator=(const EffectPlayer&) = delete;

    // Playing while the sound still plays restarts it.
    void play();

    const QString& assetPath() const { return _assetPath; }
    bool hasPlayer() const { return _player != nullptr; }
    // Drops the player without logging (test set-up).
    void _reset();

private:
    void _discard(platform::AudioPlayer* player, const QString& error);

    QString _assetPath;
    platform::AudioPlayer* _player = nullptr;
};

EffectPlayer& sentSoundPlayer();
EffectPlayer& receivedSoundPlayer();

// Test seam: the backend (null: the system's); both players start afresh.
void setAudioBackendForTest(platform::AudioBackend* backend);

}  // namespace kovra
