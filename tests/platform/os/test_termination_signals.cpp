// The desktop's requests to end (SIGTERM, SIGINT, SIGHUP) while a watcher
// lives: each reaches the event loop with its number, and the process goes
// on; without a watcher the default action is back.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <csignal>

#include "os/termination_signals.h"
#include "run_task.h"

using kovra::os::TerminationSignals;
using kovra::test::waitUntil;

TEST(TerminationSignals, EachRequestReachesTheLoopAndTheProcessGoesOn) {
    QList<int> heard;
    {
        TerminationSignals watcher([&](int signal) { heard.append(signal); });
        ASSERT_TRUE(watcher.isWatching());
        // A second watcher at once takes nothing over.
        EXPECT_FALSE(TerminationSignals([](int) {}).isWatching());
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            ASSERT_EQ(::raise(signal), 0);
        }
        // Heard on the loop, not in the handler.
        EXPECT_TRUE(heard.isEmpty());
        EXPECT_TRUE(waitUntil([&] { return heard.size() == 3; }));
        EXPECT_EQ(heard, (QList<int>{SIGTERM, SIGINT, SIGHUP}));
    }
    // Gone, the default action ends the process again (seen in a child).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::raise(SIGTERM);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}
