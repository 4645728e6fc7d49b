// Tools the agent starts: they end when asked, whatever the signal state of the thread that
// started them.
#include "agent/proc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace
{

struct stop_case {
    const char *what;
    const char *script;
    int status; // after stop()
};

// Started from a thread that blocks SIGTERM and ignores SIGPIPE (as the daemon's threads
// do); the tool is stopped at once.
int started_blocked_then_stopped(const char *script, double *seconds)
{
    int status = -1;
    std::thread t([&] {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        struct sigaction ign = {}, old = {};
        ign.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ign, &old);
        agent::child_process p({"/bin/sh", "-c", script});
        sigaction(SIGPIPE, &old, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the shell is running
        auto t0 = std::chrono::steady_clock::now();
        p.stop();
        *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        status = p.wait();
    });
    t.join();
    return status;
}

TEST(AgentProc, AToolEndsOnItsStopEvenFromAThreadThatBlocksSigterm)
{
    const stop_case cases[] = {
        {"ends on SIGTERM", "exec sleep 30", 128 + SIGTERM},
        {"ignores SIGTERM: killed after the bound", "trap '' TERM; sleep 30 & wait", 128 + SIGKILL},
    };
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.what);
        double seconds = 0;
        EXPECT_EQ(started_blocked_then_stopped(c.script, &seconds), c.status);
        EXPECT_LT(seconds, 20.0);
    }
}

} // namespace
