// Stop returns promptly while the read thread waits on a source that gives
// nothing: a FIFO nobody opened for writing, a pipe whose writer is silent.
#include "session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Stops the session on another thread and returns how long stop and the
// join of the player's threads took. When they take longer than `rescue`,
// `unblock` frees the read thread so that a failing test does not hang.
template <typename Unblock>
double stop_seconds(morvu::test::Session &s, milliseconds rescue, Unblock unblock)
{
    std::atomic<bool> done{false};
    auto t0 = Clock::now();
    std::thread stopper([&] {
        s.finish();
        done = true;
    });
    while (!done && Clock::now() - t0 < rescue)
        std::this_thread::sleep_for(milliseconds(1));
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!done)
        unblock();
    stopper.join();
    return seconds;
}

TEST(BlockedSource, StopReturnsPromptlyOnAFifoWithoutWriter)
{
    char tmpl[] = "/tmp/morvu-fifo-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string fifo = dir + "/stream";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        morvu::test::Session s(fifo);
        ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
        std::this_thread::sleep_for(milliseconds(300));  // let the read thread reach the open
        double took = stop_seconds(s, milliseconds(3000), [&] {
            int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (w >= 0)
                close(w);
        });
        EXPECT_LT(took, 0.2);
        EXPECT_EQ(s.index_of(FFP_MSG_PREPARED), -1);
    }
    unlink(fifo.c_str());
    rmdir(dir.c_str());
}

TEST(BlockedSource, StopReturnsPromptlyOnASilentPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        morvu::test::Session s("pipe:" + std::to_string(fds[0]));
        ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
        std::this_thread::sleep_for(milliseconds(300));  // let the read thread reach its read
        double took = stop_seconds(s, milliseconds(3000), [&] {
            close(fds[1]);
            fds[1] = -1;
        });
        EXPECT_LT(took, 0.2);
        EXPECT_EQ(s.index_of(FFP_MSG_PREPARED), -1);
    }
    close(fds[0]);
    if (fds[1] >= 0)
        close(fds[1]);
}

}  // namespace
