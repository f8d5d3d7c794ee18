// Helpers of the queue tests: a thread that publishes its kernel thread id,
// and bounded waits for conditions, among them "that thread is asleep",
// which is how a test knows that a blocking call really blocks.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "wait.hpp"

namespace morvu::test {

// The scheduler state letter of a thread of this process ('R', 'S', ...),
// or 0 when it cannot be read.
inline char thread_state(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(in, line))
        return 0;
    auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size())
        return 0;
    return line[paren + 2];
}

// A std::thread that runs fn and records its kernel id first. When it has
// not finished by the destructor (a failed test), release is called to
// unblock it before the join.
class ProbedThread {
public:
    template <typename Fn>
    explicit ProbedThread(Fn fn, std::function<void()> release = {})
        : release_(std::move(release)), thread_([this, fn = std::move(fn)]() mutable {
              tid_.store(static_cast<pid_t>(syscall(SYS_gettid)));
              fn();
              done_.store(true);
          })
    {
    }
    ~ProbedThread()
    {
        if (!thread_.joinable())
            return;
        if (!done_.load() && release_)
            release_();
        thread_.join();
    }
    ProbedThread(const ProbedThread &) = delete;
    ProbedThread &operator=(const ProbedThread &) = delete;

    // Waits until the thread sleeps in the kernel (a blocked wait) while it
    // has not finished; false when that does not happen within the bound.
    bool wait_blocked(std::chrono::milliseconds bound = std::chrono::milliseconds(10000))
    {
        return eventually(
            [this] {
                pid_t tid = tid_.load();
                return tid != 0 && !done_.load() && thread_state(tid) == 'S';
            },
            bound);
    }
    bool wait_done(std::chrono::milliseconds bound = std::chrono::milliseconds(10000))
    {
        return eventually([this] { return done_.load(); }, bound);
    }
    bool done() const { return done_.load(); }
    void join() { thread_.join(); }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<bool> done_{false};
    std::function<void()> release_;
    std::thread thread_;
};

}  // namespace morvu::test
