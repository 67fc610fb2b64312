#include <QAudioDevice>
#include <QMediaDevices>
#include <QObject>
#include <QSoundEffect>
#include <QUrl>

#include "sound/audio_backend.h"

namespace kovra::platform {

namespace {

// The application embeds assets/ in its resources under this prefix.
const QString kAssetRoot = QStringLiteral("qrc:/assets/");

// QSoundEffect keeps its decoded sound after playing, which is what a
// repeated short effect wants. It only plays uncompressed WAV.
class SoundEffectPlayer final : public QObject, public AudioPlayer {
public:
    SoundEffectPlayer() : _effect(new QSoundEffect(this)) {}

    void onError(ErrorHandler handler) override {
        QObject::connect(_effect, &QSoundEffect::statusChanged, this, [this, handler] {
            if (_effect->status() == QSoundEffect::Error && handler) {
                handler(QStringLiteral("cannot load or play %1").arg(_effect->source().toString()));
            }
        });
    }
    void stop() override { _effect->stop(); }
    void setVolume(double volume) override { _effect->setVolume(float(volume)); }
    void play(const QString& assetPath) override {
        // Without an output QSoundEffect still claims to play; say so instead.
        if (QMediaDevices::audioOutputs().isEmpty()) {
            throw AudioError("no audio output device");
        }
        const QUrl source(kAssetRoot + assetPath);
        if (_effect->source() != source) {
            _effect->setSource(source);
        }
        _effect->play();
    }
    void dispose() override {
        _effect->disconnect(this);
        deleteLater();
    }

private:
    QSoundEffect* _effect;
};

class SoundEffectBackend final : public AudioBackend {
public:
    AudioPlayer* createPlayer() override { return new SoundEffectPlayer(); }
};

}  // namespace

AudioBackend& AudioBackend::system() {
    static SoundEffectBackend backend;
    return backend;
}

}  // namespace kovra::platform
