#pragma once

namespace kovra {

namespace platform {
class KeepAwakeBackend;
}

// One reason to keep the system awake. Released once, by release() or when it
// goes out of scope, so every way out of a transfer lets go of it.
class WakelockHold {
public:
    WakelockHold(WakelockHold&& other) noexcept;
    WakelockHold& operator=(WakelockHold&& other) noexcept;
    WakelockHold(const WakelockHold&) = delete;
    WakelockHold& operator=(const WakelockHold&) = delete;
    ~WakelockHold();

    void release();
    bool isReleased() const { return _released; }

private:
    friend class Wakelock;
    WakelockHold() = default;
    bool _released = false;
};

// Process-wide count of holds: keep-awake is on while any hold is out, so
// overlapping transfers keep the system awake until the last one ends.
class Wakelock {
public:
    static WakelockHold acquire();
    static int count();
    static void _release();

    // Test seam: the backend (null: the system's), with the count reset to 0.
    static void setBackendForTest(platform::KeepAwakeBackend* backend);
};

}  // namespace kovra
