#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace kovra::os {

// The ways a desktop asks a program to end besides its own controls: a
// logout or shutdown, a plain kill, Ctrl+C or a closed terminal (SIGTERM,
// SIGINT, SIGHUP). While a watcher lives they reach `onSignal` on the event
// loop, with the signal's number, instead of ending the process where it
// stands: the handler only writes that number to a pipe the loop reads. One
// watcher at a time; destroying it restores the default actions. Windows:
// nothing is watched (the host's window hears the session end).
class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void(int signal)> onSignal);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    bool isWatching() const { return _notifier != nullptr; }

private:
    void _read();

    std::function<void(int)> _onSignal;
    std::unique_ptr<QSocketNotifier> _notifier;
};

}  // namespace kovra::os
