#pragma once

#include <QString>
#include <functional>

#include "utilities/errors.h"

namespace kovra::platform {

// A player that could not start the sound.
class AudioError : public KovraException {
public:
    using KovraException::KovraException;
};

// One short sound effect. Created by an AudioBackend and owned by the caller
// until dispose().
class AudioPlayer {
public:
    using ErrorHandler = std::function<void(const QString& error)>;

    // Errors the player meets later, while loading or playing.
    virtual void onError(ErrorHandler handler) = 0;
    virtual void stop() = 0;
    virtual void setVolume(double volume) = 0;
    // Starts the asset ("sounds/sent.wav") from the beginning; throws
    // AudioError when it cannot.
    virtual void play(const QString& assetPath) = 0;
    // Frees the player; no handler runs after this. Safe to call from inside
    // the player's own error handler.
    virtual void dispose() = 0;

protected:
    virtual ~AudioPlayer() = default;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    virtual AudioPlayer* createPlayer() = 0;

    // QSoundEffect, playing the assets from the application's resources.
    static AudioBackend& system();
};

}  // namespace kovra::platform
