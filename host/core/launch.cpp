/*
 * Chooses between starting and handing over by trying the running instance's calls in a fixed
 * order, stopping at the first that succeeds.
 */
#include "core/launch.h"

namespace kovra::host {

LaunchDecision decideLaunch(bool anotherInstanceRuns, const SplitArguments& arguments,
                            RunningInstance& running) {
    if (!anotherInstanceRuns) {
        return LaunchDecision::startFirst;
    }
    if (!arguments.files.empty() && running.ForwardFilesToRunningInstance(arguments.files)) {
        return LaunchDecision::exitForwarded;
    }
    bool sawLink = false;
    for (const auto& argument : arguments.applicationArguments) {
        if (!isAppLink(argument)) {
            continue;
        }
        sawLink = true;
        if (running.ForwardLinkToRunningInstance(argument)) {
            return LaunchDecision::exitForwarded;
        }
    }
    // Nothing was taken, so this launch opens its files or link itself; merely raising the other
    // window would lose them.
    if (!arguments.files.empty() || sawLink) {
        return LaunchDecision::startFurther;
    }
    return running.BringRunningWindowToFront() ? LaunchDecision::exitForwarded : LaunchDecision::startFurther;
}

}  // namespace kovra::host
