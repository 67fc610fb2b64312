#include "os/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>

namespace kovra::os {

namespace {

constexpr int kWatched[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's ends; -1 while no watcher lives. Only the write end is read by
// the handler, which may run on any thread.
int gReadEnd = -1;
volatile sig_atomic_t gWriteEnd = -1;

void onSignalArrived(int signal) {
    const int saved = errno;
    const int fd = gWriteEnd;
    if (fd >= 0) {
        const unsigned char number = static_cast<unsigned char>(signal);
        // A full pipe already holds a wake-up; nothing else is safe here.
        [[maybe_unused]] const ssize_t n = ::write(fd, &number, 1);
    }
    errno = saved;
}

void setAction(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : kWatched) {
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void(int signal)> onSignal)
    : _onSignal(std::move(onSignal)) {
    if (gReadEnd >= 0) {
        return;  // another watcher has them
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    gReadEnd = ends[0];
    gWriteEnd = ends[1];
    _notifier = std::make_unique<QSocketNotifier>(gReadEnd, QSocketNotifier::Read);
    QObject::connect(_notifier.get(), &QSocketNotifier::activated, [this] { _read(); });
    setAction(&onSignalArrived);
}

TerminationSignals::~TerminationSignals() {
    if (!_notifier) {
        return;
    }
    setAction(SIG_DFL);
    _notifier.reset();
    const int writeEnd = gWriteEnd;
    gWriteEnd = -1;
    ::close(writeEnd);
    ::close(gReadEnd);
    gReadEnd = -1;
}

void TerminationSignals::_read() {
    unsigned char numbers[16];
    ssize_t n;
    while ((n = ::read(gReadEnd, numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (_onSignal) {
                _onSignal(numbers[i]);
            }
        }
    }
}

}  // namespace kovra::os
