#pragma once

#include <string>
#include <vector>

#include "core/command_line.h"

namespace kovra::host {

// The running instance as a later launch reaches it (Win32: its window;
// POSIX: its forwarding socket). Each call is bounded by the 5 s time-out.
class RunningInstance {
public:
    virtual ~RunningInstance() = default;
    // True when the running instance took the message; it then comes to
    // the front.
    virtual bool ForwardFilesToRunningInstance(const std::vector<std::u16string>& files) = 0;
    virtual bool ForwardLinkToRunningInstance(const std::string& link) = 0;
    // True when a running window was found and brought to the front.
    virtual bool BringRunningWindowToFront() = 0;
};

enum class LaunchDecision {
    exitForwarded,  // handed over (or the window raised): exit 0
    startFirst,     // no other instance: start owning the single-instance lock
    startFurther,   // another instance could not be reached: start without the lock
};

inline constexpr int kInstanceTimeoutMs = 5000;

// Decides what a launch does once it knows whether another instance holds
// the lock. Files are forwarded first; then each link argument, in order,
// until one is taken; with neither the running window is only raised.
// Other arguments of a launch that exits are dropped.
LaunchDecision decideLaunch(bool anotherInstanceRuns, const SplitArguments& arguments,
                            RunningInstance& running);

}  // namespace kovra::host
