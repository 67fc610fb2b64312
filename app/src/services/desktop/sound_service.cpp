#include "services/desktop/sound_service.h"

#include <utility>

#include "sound/audio_backend.h"
#include "utilities/errors.h"
#include "utilities/logging.h"

namespace kovra {

namespace {

platform::AudioBackend*& backendOverride() {
    static platform::AudioBackend* backend = nullptr;
    return backend;
}

platform::AudioBackend& audioBackend() {
    return backendOverride() ? *backendOverride() : platform::AudioBackend::system();
}

void disposeQuietly(platform::AudioPlayer* player) {
    try {
        player->dispose();
    } catch (...) {
        // A failing disposal must not stop the next play.
    }
}

}  // namespace

void EffectPlayer::play() {
    platform::AudioPlayer* player = _player;
    try {
        if (!player) {
            player = audioBackend().createPlayer();
            _player = player;
            player->onError([this, player](const QString& error) { _discard(player, error); });
        }
        player->stop();
        player->setVolume(1.0);
        player->play(_assetPath);
    } catch (const std::exception& e) {
        _discard(player, errorText(e));
    } catch (...) {
        _discard(player, QStringLiteral("unknown error"));
    }
}

void EffectPlayer::_discard(platform::AudioPlayer* player, const QString& error) {
    xPrint(QStringLiteral("SoundService: error playing %1: %2").arg(_assetPath, error));
    if (!player) {
        return;
    }
    if (_player == player) {
        _player = nullptr;
    }
    disposeQuietly(player);
}

void EffectPlayer::_reset() {
    if (_player) {
        disposeQuietly(std::exchange(_player, nullptr));
    }
}

EffectPlayer& sentSoundPlayer() {
    static EffectPlayer player(kSentSoundAsset);
    return player;
}

EffectPlayer& receivedSoundPlayer() {
    static EffectPlayer player(kReceivedSoundAsset);
    return player;
}

void playSentSound() {
    sentSoundPlayer().play();
}

void playReceivedSound() {
    receivedSoundPlayer().play();
}

void setAudioBackendForTest(platform::AudioBackend* backend) {
    sentSoundPlayer()._reset();
    receivedSoundPlayer()._reset();
    backendOverride() = backend;
}

}  // namespace kovra
