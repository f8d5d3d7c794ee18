// Mutexes, conditions, threads, sleeping, the tick, the profiler and the
// rate samplers of the player's platform layer.
#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <android/log.h>

#include "log_capture.hpp"
#include "player/sdl/sdl_misc.h"
#include "player/sdl/sdl_mutex.h"
#include "player/sdl/sdl_thread.h"
#include "player/sdl/sdl_timer.h"

// This test links with --wrap for pthread_create, pthread_getschedparam and
// pthread_setschedparam, so that it can make them fail on demand.
namespace {
// The three values below hold a pthread error number to hand back, with 0 meaning the call goes
// through to the real function. They are shared by the whole process, so while one is nonzero a
// wrapped call from another thread fails too. A test therefore sets one just before the call it
// targets and clears it right after.
std::atomic<int> g_create_error{0};
std::atomic<int> g_getsched_error{0};
std::atomic<int> g_setsched_error{0};
}  // namespace

extern "C" {
int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int __real_pthread_getschedparam(pthread_t, int *, struct sched_param *);
int __real_pthread_setschedparam(pthread_t, int, const struct sched_param *);

// The linker sends calls to pthread_create here and binds the __real_ name to the library's own
// function. The error is returned rather than put in errno, because pthread functions report
// failure through their result. On an injected error no thread exists and t is left unwritten. The
// two wrappers below follow the same pattern.
int __wrap_pthread_create(pthread_t *t, const pthread_attr_t *a, void *(*fn)(void *), void *arg)
{
    if (int e = g_create_error.load())
        return e;
    return __real_pthread_create(t, a, fn, arg);
}
int __wrap_pthread_getschedparam(pthread_t t, int *policy, struct sched_param *p)
{
    if (int e = g_getsched_error.load())
        return e;
    return __real_pthread_getschedparam(t, policy, p);
}
int __wrap_pthread_setschedparam(pthread_t t, int policy, const struct sched_param *p)
{
    if (int e = g_setsched_error.load())
        return e;
    return __real_pthread_setschedparam(t, policy, p);
}
}

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions, so 199.9 ms reads as 199. A check for "at least N ms" can therefore
// not pass through rounding up.
int64_t ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int gettid_now()
{
    return static_cast<int>(syscall(SYS_gettid));
}

// Sends SIGUSR1 (handled, without SA_RESTART) to one thread until stopped.
class SignalPeppering {
public:
    // The handler is installed before the sending thread starts, since an unhandled SIGUSR1 would
    // end the process. The target must stay joinable and unjoined for the lifetime of this object,
    // because pthread_kill needs a valid thread id.
    explicit SignalPeppering(pthread_t target) : target_(target)
    {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = [](int) {};
        sigemptyset(&sa.sa_mask);
        // Without SA_RESTART a blocking call that a signal interrupts may return early with EINTR
        // instead of being resumed by the kernel, and that is the situation the timing tests need.
        sa.sa_flags = 0;
        sigaction(SIGUSR1, &sa, &old_);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pthread_kill(target_, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~SignalPeppering()
    {
        // The order matters: stop the sender, join it, then put the old action back. Restoring
        // first would let a late signal meet the old action, which by default kills the process.
        stop_ = true;
        thread_.join();
        sigaction(SIGUSR1, &old_, nullptr);
    }

private:
    pthread_t target_;
    struct sigaction old_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* Mutexes and conditions */

TEST(SdlMutex, NullObjectsAnswerMinusOne)
{
    SDL_mutex *m = SDL_CreateMutex();
    SDL_cond *c = SDL_CreateCond();
    ASSERT_NE(m, nullptr);
    ASSERT_NE(c, nullptr);

    EXPECT_EQ(SDL_LockMutex(nullptr), -1);
    EXPECT_EQ(SDL_UnlockMutex(nullptr), -1);
    EXPECT_EQ(SDL_CondSignal(nullptr), -1);
    EXPECT_EQ(SDL_CondBroadcast(nullptr), -1);
    EXPECT_EQ(SDL_CondWait(nullptr, m), -1);
    EXPECT_EQ(SDL_CondWait(c, nullptr), -1);
    EXPECT_EQ(SDL_CondWaitTimeout(nullptr, m, 10), -1);
    EXPECT_EQ(SDL_CondWaitTimeout(c, nullptr, 10), -1);

    SDL_DestroyMutex(nullptr);
    SDL_DestroyCond(nullptr);
    // The P variants take the address of the caller's pointer and clear it. Here that address is
    // itself null, which differs from the last call of this test, where the address is valid but
    // the pointer it leads to is already null.
    SDL_DestroyMutexP(nullptr);
    SDL_DestroyCondP(nullptr);

    SDL_DestroyMutexP(&m);
    SDL_DestroyCondP(&c);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(c, nullptr);
    SDL_DestroyMutexP(&m);  // already cleared: nothing happens
}

TEST(SdlMutex, ExcludesConcurrentHolders)
{
    SDL_mutex *m = SDL_CreateMutex();
    int64_t counter = 0;  // plain on purpose: only the mutex guards it
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                // A failed ASSERT inside a lambda returns from the lambda and not from the test,
                // so that thread just stops counting and the total below comes out short as well.
                ASSERT_EQ(SDL_LockMutex(m), 0);
                ++counter;
                ASSERT_EQ(SDL_UnlockMutex(m), 0);
            }
        });
    for (auto &t : threads)
        t.join();
    // An increment is a read followed by a write. If two holders overlapped, one update could be
    // lost and the total would fall below 80000.
    EXPECT_EQ(counter, 4 * 20000);
    SDL_DestroyMutex(m);
}

TEST(SdlCond, SignalAndBroadcastWakeWaiters)
{
    SDL_mutex *m = SDL_CreateMutex();
    SDL_cond *c = SDL_CreateCond();
    int generation = 0;
    int woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            SDL_LockMutex(m);
            // The predicate covers both orders of arrival. A waiter that gets the mutex after the
            // broadcast sees generation 1 and skips the wait, so it can't miss its wake-up, and a
            // spurious wake-up with generation still 0 waits again.
            while (generation == 0)
                ASSERT_EQ(SDL_CondWait(c, m), 0);
            ++woken;
            SDL_UnlockMutex(m);
        });
    SDL_LockMutex(m);
    generation = 1;
    EXPECT_EQ(SDL_CondBroadcast(c), 0);
    SDL_UnlockMutex(m);
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(woken, 3);

    // A timed wait that is signalled answers 0, long before its time-out.
    // The waiter holds the mutex until it waits, so once the main thread
    // gets the mutex after phase 1 the waiter is inside the wait.
    std::atomic<int> phase{0};
    bool ready = false;
    // -2 is neither success (0) nor the answer for a null object (-1), so a result that was not
    // written shows up in the check.
    int result = -2;
    std::thread waiter([&] {
        SDL_LockMutex(m);
        phase = 1;
        while (!ready) {
            // Ten minutes is far beyond the expected run, so a 0 here can't be confused with a
            // wait that ran out. A 0 while ready is still false is a spurious wake-up and loops; a
            // nonzero result leaves the loop and fails the check after the join.
            result = SDL_CondWaitTimeout(c, m, 600000);
            if (result != 0)
                break;
        }
        SDL_UnlockMutex(m);
    });
    while (phase.load() == 0)
        std::this_thread::yield();
    SDL_LockMutex(m);
    ready = true;
    EXPECT_EQ(SDL_CondSignal(c), 0);
    SDL_UnlockMutex(m);
    waiter.join();
    EXPECT_EQ(result, 0);

    SDL_DestroyCond(c);
    SDL_DestroyMutex(m);
}

TEST(SdlCond, TimedWaitRunsOutAfterAtLeastItsTimeout)
{
    SDL_mutex *m = SDL_CreateMutex();
    SDL_cond *c = SDL_CreateCond();
    SDL_LockMutex(m);

    // A zero time-out puts the deadline at the present moment, so the call has to report a
    // time-out at once instead of waiting for a signal that nobody sends.
    EXPECT_EQ(SDL_CondWaitTimeout(c, m, 0), SDL_MUTEX_TIMEDOUT);

    for (uint32_t ms : {1u, 30u, 120u}) {
        auto start = Clock::now();
        int r = SDL_CondWaitTimeout(c, m, ms);
        // A spurious wake-up may answer 0 early; a time-out never comes early.
        if (r == SDL_MUTEX_TIMEDOUT)
            EXPECT_GE(ms_since(start), static_cast<int64_t>(ms)) << ms;
        else
            EXPECT_EQ(r, 0) << ms;
    }

    SDL_UnlockMutex(m);
    SDL_DestroyCond(c);
    SDL_DestroyMutex(m);
}

TEST(SdlCond, InterruptedTimedWaitKeepsItsDeadline)
{
    SDL_mutex *m = SDL_CreateMutex();
    SDL_cond *c = SDL_CreateCond();
    std::atomic<int> phase{0};
    int result = -2;
    int64_t elapsed = 0;
    std::thread waiter([&] {
        SDL_LockMutex(m);
        phase = 1;
        auto start = Clock::now();
        // A signal arrives about every 5 ms, some 40 times within the 200 ms. Giving up at an
        // interruption would make elapsed too short. Starting the full 200 ms again each time
        // would keep the wait from ending, because the signals continue until phase 2.
        result = SDL_CondWaitTimeout(c, m, 200);
        elapsed = ms_since(start);
        SDL_UnlockMutex(m);
        // Set as the last step, so that the main thread keeps the signals coming for the whole
        // wait. The plain variables result and elapsed are read after the join, which makes these
        // writes visible.
        phase = 2;
    });
    while (phase.load() == 0)
        std::this_thread::yield();
    {
        // Signals stop before the join, while the thread id is still valid.
        SignalPeppering pepper(waiter.native_handle());
        while (phase.load() != 2)
            std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(result, SDL_MUTEX_TIMEDOUT);
    EXPECT_GE(elapsed, 200);
    SDL_DestroyCond(c);
    SDL_DestroyMutex(m);
}

TEST(SdlCond, DeadlineCarriesNanosecondsIntoSeconds)
{
    // The nanosecond part of the result must stay below 1e9, or pthread_cond_timedwait rejects the
    // deadline as invalid. For 5 s 999999999 ns plus 999 ms the nanoseconds add up to 1998999999,
    // so one second is carried: 6 s and 998999999 ns. For UINT32_MAX the time is 4294967 s and 295
    // ms; 705000001 plus 295000000 ns is 1000000001, which carries once more and leaves 1 ns.
    struct Case {
        time_t sec;
        long nsec;
        uint32_t ms;
        time_t want_sec;
        long want_nsec;
    };
    const Case cases[] = {
        {5, 0, 0, 5, 0},
        {5, 0, 999, 5, 999000000},
        {5, 999000000, 1, 6, 0},  // exactly 1e9: carried
        {5, 1000000, 999, 6, 0},  // exactly 1e9 from the other side
        {5, 999999999, 999, 6, 998999999},
        {5, 500, 2500, 7, 500000500},
        {5, 0, 1000, 6, 0},
        {5, 705000001, UINT32_MAX, 5 + 4294968, 1},  // ms taken as unsigned
    };
    for (const Case &k : cases) {
        struct timespec now = {k.sec, k.nsec};
        struct timespec out;
        SDL_CondDeadlineAfter(&now, k.ms, &out);
        EXPECT_EQ(out.tv_sec, k.want_sec) << k.sec << "." << k.nsec << " + " << k.ms;
        EXPECT_EQ(out.tv_nsec, k.want_nsec) << k.sec << "." << k.nsec << " + " << k.ms;
    }
}

TEST(SdlCond, WaitsAgainstTheMonotonicClock)
{
    SDL_cond *c = SDL_CreateCond();
    SDL_mutex *m = SDL_CreateMutex();
    ASSERT_NE(c, nullptr);
    // A monotonic deadline 100 ms ahead lies decades in the past on the
    // wall clock: a condition on the wall clock would time out at once.
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    struct timespec deadline;
    SDL_CondDeadlineAfter(&mono, 100, &deadline);
    // This is read after the deadline was computed, so the measured wait can come out slightly
    // shorter than 100 ms even when the condition keeps the deadline exactly.
    auto start = Clock::now();
    SDL_LockMutex(m);
    int rc;
    // The pthread call is made directly on the wrapped objects, so the deadline is judged by the
    // clock that SDL_CreateCond gave the condition. Nobody signals it, so a 0 is a spurious
    // wake-up and the wait goes on against the same absolute deadline.
    while ((rc = pthread_cond_timedwait(&c->id, &m->id, &deadline)) == 0) {
    }
    SDL_UnlockMutex(m);
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_GE(ms_since(start), 90);  // the clocks' readings differ by < 10 ms
    SDL_DestroyMutex(m);
    SDL_DestroyCond(c);
}

/* Threads */

struct ThreadProbe {
    // These fields are plain because the started thread writes them and the test reads them after
    // SDL_WaitThread. The join orders the two, and reading them earlier would be a data race.
    std::string kernel_name;
    int tid = 0;
    int arg_seen = 0;
};

int probe_thread(void *data)
{
    auto *p = static_cast<ThreadProbe *>(data);
    // Linux thread names take at most 16 bytes with their terminator, so this buffer has room to
    // spare. The name is read on the running thread itself, which shows it was set before the
    // thread function was entered.
    char name[64] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    p->kernel_name = name;
    p->tid = gettid_now();
    p->arg_seen = 1;
    return 42;
}

TEST(SdlThread, RunsTheFunctionAndReturnsItsResult)
{
    ThreadProbe probe;
    SDL_Thread thread;
    // The caller provides the record and gets the same address back on success. The record lives
    // on this stack frame, so the thread has to be joined before the test returns.
    ASSERT_EQ(SDL_CreateThreadEx(&thread, probe_thread, &probe, "ff_read"), &thread);
    int status = 0;
    SDL_WaitThread(&thread, &status);
    EXPECT_EQ(status, 42);
    EXPECT_EQ(thread.retval, 42);
    EXPECT_EQ(probe.arg_seen, 1);
    EXPECT_EQ(probe.kernel_name, "ff_read");

    // Without a status pointer the join still happens.
    ASSERT_NE(SDL_CreateThreadEx(&thread, probe_thread, &probe, "ff_vout"), nullptr);
    SDL_WaitThread(&thread, nullptr);
    EXPECT_EQ(probe.kernel_name, "ff_vout");

    SDL_WaitThread(nullptr, &status);
    SDL_DetachThread(nullptr);
}

TEST(SdlThread, NamesAreBoundedInTheRecordAndLongOnesStillRun)
{
    struct Case {
        std::string name;
        std::string in_record;
        bool kernel_has_it;
    };
    const std::string forty(40, 'n');
    const Case cases[] = {
        {"", "", false},
        {"ff_msg_loop", "ff_msg_loop", true},
        {"fifteen_chars__", "fifteen_chars__", true},
        {"ff_aout_opensles", "ff_aout_opensles", false},  // 16: too long for Linux
        {std::string(30, 'x'), std::string(30, 'x'), false},
        {std::string(31, 'y'), std::string(30, 'y'), false},
        {forty, forty.substr(0, 30), false},
    };
    for (const Case &k : cases) {
        ThreadProbe probe;
        SDL_Thread thread;
        // Filling the record with nonzero bytes means that the terminator of the name has to be
        // written by SDL_CreateThreadEx. With a name cut to 30 characters, a missing terminator
        // would make the string built from thread.name run on into the filler.
        memset(&thread, 0x5a, sizeof(thread));
        ASSERT_NE(SDL_CreateThreadEx(&thread, probe_thread, &probe, k.name.c_str()), nullptr);
        int status = 0;
        SDL_WaitThread(&thread, &status);
        EXPECT_EQ(status, 42) << k.name;
        EXPECT_EQ(std::string(thread.name), k.in_record) << k.name;
        // Linux accepts names of up to 15 characters, while the record keeps up to 30.
        // "fifteen_chars__" fits both, "ff_aout_opensles" with 16 fits just the record, and 31
        // characters are cut to 30 there. For the empty name nothing is checked about the kernel's
        // side.
        if (k.kernel_has_it) {
            EXPECT_EQ(probe.kernel_name, k.name);
        } else if (!k.name.empty()) {
            EXPECT_NE(probe.kernel_name, k.in_record) << k.name;
        }
    }

    // A null name is an empty one.
    ThreadProbe probe;
    SDL_Thread thread;
    ASSERT_NE(SDL_CreateThreadEx(&thread, probe_thread, &probe, nullptr), nullptr);
    SDL_WaitThread(&thread, nullptr);
    EXPECT_STREQ(thread.name, "");
}

TEST(SdlThread, LogsItsStartWithKernelIdAndName)
{
    morvu::test::LogCapture cap;
    ThreadProbe probe;
    SDL_Thread thread;
    ASSERT_NE(SDL_CreateThreadEx(&thread, probe_thread, &probe, "ff_video_dec"), nullptr);
    SDL_WaitThread(&thread, nullptr);
    // The id was recorded by the thread itself, so the expected line can be put together only
    // after the join. The comparison is exact, including the newline at the end.
    const std::string want = "SDL_RunThread: [" + std::to_string(probe.tid) + "] ff_video_dec\n";
    bool found = false;
    for (const auto &l : cap.lines())
        if (l.tag == "VEZARAZA" && l.prio == ANDROID_LOG_INFO && l.text == want)
            found = true;
    EXPECT_TRUE(found) << want;
}

struct HookProbe {
    // The hook's fields are atomic because the detached run is watched without a join. thread_tid
    // can be plain, since it is read after a joined run.
    std::atomic<int> function_done{0};
    std::atomic<int> hook_calls{0};
    std::atomic<int> hook_saw_function_done{0};
    std::atomic<int> hook_tid{0};
    int thread_tid = 0;
};
// The hook takes no argument, so it finds its probe through this pointer. It must be set before a
// thread with the hook starts and stay valid until the hook has run.
HookProbe *g_hook_probe = nullptr;

void end_hook()
{
    g_hook_probe->hook_saw_function_done = g_hook_probe->function_done.load();
    g_hook_probe->hook_tid = gettid_now();
    // Counted last: a test that sees the new count also sees the two values stored above, and the
    // wait for the detached thread relies on this.
    g_hook_probe->hook_calls++;
}

int hooked_thread(void *data)
{
    auto *p = static_cast<HookProbe *>(data);
    p->thread_tid = gettid_now();
    p->function_done = 1;
    return 7;
}

TEST(SdlThread, EndHookRunsOnTheThreadAfterItsFunction)
{
    HookProbe probe;
    g_hook_probe = &probe;

    // No hook installed: the thread just ends.
    ASSERT_EQ(SDL_GetThreadEndHook(), nullptr);
    SDL_Thread thread;
    ASSERT_NE(SDL_CreateThreadEx(&thread, hooked_thread, &probe, "ff_a"), nullptr);
    SDL_WaitThread(&thread, nullptr);
    EXPECT_EQ(probe.hook_calls.load(), 0);

    SDL_SetThreadEndHook(end_hook);
    // The first run left this at 1. Without the reset, a hook that ran ahead of its function would
    // still read 1 and the check would pass wrongly.
    probe.function_done = 0;
    ASSERT_NE(SDL_CreateThreadEx(&thread, hooked_thread, &probe, "ff_b"), nullptr);
    SDL_WaitThread(&thread, nullptr);
    EXPECT_EQ(probe.hook_calls.load(), 1);
    EXPECT_EQ(probe.hook_saw_function_done.load(), 1);
    EXPECT_EQ(probe.hook_tid.load(), probe.thread_tid);

    // Detached threads leave as well.
    probe.function_done = 0;
    ASSERT_NE(SDL_CreateThreadEx(&thread, hooked_thread, &probe, "ff_c"), nullptr);
    SDL_DetachThread(&thread);
    // A detached thread can't be joined, so the hook's second call is the sign that its work is
    // done. The probe is on this stack frame and must not go away before that.
    while (probe.hook_calls.load() < 2)
        std::this_thread::yield();
    EXPECT_EQ(probe.hook_saw_function_done.load(), 1);

    // The hook is removed before the probe pointer is cleared, because a thread ending in between
    // would call end_hook through a null pointer. Removing it also matters for later tests, as the
    // hook setting outlives this one.
    SDL_SetThreadEndHook(nullptr);
    g_hook_probe = nullptr;
}

TEST(SdlThread, FailedStartGivesNullAndKeepsTheRecordFields)
{
    int calls = 0;
    // The unary plus turns the lambda into a plain function pointer, so that it can be compared
    // with thread.func below.
    auto fn = +[](void *d) -> int {
        ++*static_cast<int *>(d);
        return 0;
    };
    SDL_Thread thread;
    memset(&thread, 0, sizeof(thread));
    g_create_error = EAGAIN;
    SDL_Thread *r = SDL_CreateThreadEx(&thread, fn, &calls, "ff_subtitle_dec_and_more_text_x");
    // Cleared before the checks, so that the second start below reaches the real pthread_create.
    g_create_error = 0;
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(thread.func, fn);
    EXPECT_EQ(thread.data, &calls);
    EXPECT_STREQ(thread.name, "ff_subtitle_dec_and_more_text_");
    EXPECT_EQ(calls, 0);

    // The same record starts fine afterwards.
    ASSERT_EQ(SDL_CreateThreadEx(&thread, fn, &calls, "ff_subtitle_dec"), &thread);
    SDL_WaitThread(&thread, nullptr);
    EXPECT_EQ(calls, 1);
}

TEST(SdlThread, PriorityFollowsThePolicyRange)
{
    // Under the default policy every level is accepted.
    for (SDL_ThreadPriority p :
         {SDL_THREAD_PRIORITY_LOW, SDL_THREAD_PRIORITY_NORMAL, SDL_THREAD_PRIORITY_HIGH}) {
        int r = -2;
        // The change is made on a short-lived thread, which leaves the scheduling of the test's
        // own thread as it was.
        std::thread([&] { r = SDL_SetThreadPriority(p); }).join();
        EXPECT_EQ(r, 0) << p;
    }

    // Under a real-time policy the levels map to min, middle and max.
    const int min = sched_get_priority_min(SCHED_FIFO);
    const int max = sched_get_priority_max(SCHED_FIFO);
    struct Case {
        int level;
        int want;
    };
    const Case cases[] = {{0, min}, {2, max}, {1, min + (max - min) / 2}, {7, min + (max - min) / 2}};
    for (const Case &k : cases) {
        int r = -2, got = -1, policy = -1;
        bool permitted = true;
        std::thread([&] {
            struct sched_param sp = {};
            sp.sched_priority = min;
            if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0) {
                // GTEST_SKIP returns from the function it stands in, so it would end just this
                // lambda. The flag carries the refusal out to the test body, which skips after the
                // join.
                permitted = false;
                return;
            }
            r = SDL_SetThreadPriority(static_cast<SDL_ThreadPriority>(k.level));
            struct sched_param now = {};
            pthread_getschedparam(pthread_self(), &policy, &now);
            got = now.sched_priority;
        }).join();
        if (!permitted)
            GTEST_SKIP() << "SCHED_FIFO not permitted here";
        EXPECT_EQ(r, 0) << k.level;
        EXPECT_EQ(policy, SCHED_FIFO);
        EXPECT_EQ(got, k.want) << k.level;
    }
}

TEST(SdlThread, PriorityFailuresAreLogged)
{
    struct Case {
        // Pointing at the injected error lets one loop drive both failures. The call runs on the
        // test's own thread, and with the setter failing, the real pthread_setschedparam is not
        // reached through the wrapper.
        std::atomic<int> *error;
        const char *line;
    };
    const Case cases[] = {{&g_getsched_error, "pthread_getschedparam() failed"},
                          {&g_setsched_error, "pthread_setschedparam() failed"}};
    for (const Case &k : cases) {
        morvu::test::LogCapture cap;
        *k.error = EPERM;
        int r = SDL_SetThreadPriority(SDL_THREAD_PRIORITY_HIGH);
        *k.error = 0;
        EXPECT_EQ(r, -1) << k.line;
        bool found = false;
        for (const auto &l : cap.lines())
            if (l.tag == "VEZARAZA" && l.prio == ANDROID_LOG_ERROR && l.text == k.line)
                found = true;
        EXPECT_TRUE(found) << k.line;
    }
}

/* Time */

TEST(SdlTimer, DelaySleepsAtLeastItsTimeEvenWhenInterrupted)
{
    auto start = Clock::now();
    SDL_Delay(0);
    SDL_Delay(20);
    EXPECT_GE(ms_since(start), 20);

    int64_t elapsed = 0;
    std::atomic<int> phase{0};
    std::thread sleeper([&] {
        phase = 1;
        auto s = Clock::now();
        // A sleep that a handled signal interrupts returns early with time left over, so SDL_Delay
        // has to go on with the remainder. Returning at the first signal would end it after
        // roughly 5 ms instead of 150.
        SDL_Delay(150);
        elapsed = ms_since(s);
        phase = 2;
    });
    while (phase.load() == 0)
        std::this_thread::yield();
    {
        SignalPeppering pepper(sleeper.native_handle());
        while (phase.load() != 2)
            std::this_thread::yield();
    }
    sleeper.join();
    EXPECT_GE(elapsed, 150);
}

TEST(SdlTimer, TickIsMonotonicMillisecondsOfTheCoarseClock)
{
    struct timespec res;
    clock_getres(CLOCK_MONOTONIC_COARSE, &res);
    // The coarse clock moves in steps, so a difference may come out short by one step, plus 1 ms
    // for dropped fractions. With a resolution of 4000000 ns the slack is 4 + 1 = 5, and the 40 ms
    // delay has to show as at least 35.
    const int64_t slack = res.tv_sec * 1000 + res.tv_nsec / 1000000 + 1;

    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    uint64_t t0 = SDL_GetTickHR();
    const uint64_t mono_ms = static_cast<uint64_t>(mono.tv_sec) * 1000 + mono.tv_nsec / 1000000;
    // Same clock as CLOCK_MONOTONIC (the wall clock would be decades off),
    // give or take scheduling between the two reads.
    EXPECT_LE(std::llabs(static_cast<int64_t>(mono_ms) - static_cast<int64_t>(t0)), 1000);

    SDL_Delay(40);
    uint64_t t1 = SDL_GetTickHR();
    EXPECT_GE(static_cast<int64_t>(t1 - t0), 40 - slack);
    uint64_t prev = t1;
    for (int i = 0; i < 1000; ++i) {
        uint64_t t = SDL_GetTickHR();
        // Equal readings are fine, because many of these calls fall within one step of the coarse
        // clock; what is ruled out is a step back.
        ASSERT_GE(t, prev);
        prev = t;
    }
}

TEST(SdlMisc, ErrorTextAndEnvironmentAreAlwaysNull)
{
    EXPECT_EQ(SDL_GetError(), nullptr);
    EXPECT_EQ(SDL_getenv("PATH"), nullptr);
    EXPECT_EQ(SDL_getenv(nullptr), nullptr);
}

/* Profiler */

TEST(SdlProfiler, ResetBoundsTheSampleCount)
{
    struct Case {
        int given;
        int kept;
    };
    for (const Case &k : {Case{-1, 3}, Case{-100, 3}, Case{0, 0}, Case{5, 5}}) {
        SDL_Profiler p;
        // The filler makes sure that the zeros checked below were written by the reset. A negative
        // count falls back to 3, while 0 is kept as it is and means that no samples are averaged.
        memset(&p, 0x77, sizeof(p));
        SDL_ProfilerReset(&p, k.given);
        EXPECT_EQ(p.max_sample, k.kept) << k.given;
        EXPECT_EQ(p.total_counter, 0);
        EXPECT_EQ(p.total_elapsed, 0);
        EXPECT_EQ(p.sample_counter, 0);
        EXPECT_EQ(p.average_elapsed, 0);
    }
}

TEST(SdlProfiler, AveragesOverASlidingSampleCount)
{
    SDL_Profiler p;
    SDL_ProfilerReset(&p, 2);
    // The third step shows the sliding. The sum is 30 with an average of 15, so 15 is dropped and
    // 30 added, giving 45 over 2 samples. The average is 45 / 2 = 22 in whole numbers, and the
    // rate is 2 * 1000 / 45 per second.
    struct Step {
        int64_t begin, end;
        int64_t avg;
        int32_t samples;
        float per_second;
    };
    // Past two samples one average-sized sample is dropped per new one.
    const Step steps[] = {
        {1000, 1010, 10, 1, 100.0f},
        {2000, 2020, 15, 2, 2000.0f / 30},
        {3000, 3030, 22, 2, 2000.0f / 45},
    };
    int64_t total = 0;
    for (const Step &s : steps) {
        SDL_ProfilerBeginAt(&p, s.begin);
        EXPECT_EQ(SDL_ProfilerEndAt(&p, s.end), s.end - s.begin);
        total += s.end - s.begin;
        EXPECT_EQ(p.average_elapsed, s.avg);
        EXPECT_EQ(p.sample_counter, s.samples);
        EXPECT_FLOAT_EQ(p.sample_per_seconds, s.per_second);
    }
    // The totals ignore the sliding: they keep the full 10 + 20 + 30 = 60 ms and the 3 spans,
    // while the averaged sum is down to 45.
    EXPECT_EQ(p.total_elapsed, total);
    EXPECT_EQ(p.total_counter, 3);

    // No samples kept: only the elapsed time comes back; zero spans are safe.
    SDL_ProfilerReset(&p, 0);
    SDL_ProfilerBeginAt(&p, 50);
    EXPECT_EQ(SDL_ProfilerEndAt(&p, 80), 30);
    EXPECT_EQ(p.total_counter, 0);
    SDL_ProfilerReset(&p, 3);
    SDL_ProfilerBeginAt(&p, 50);
    EXPECT_EQ(SDL_ProfilerEndAt(&p, 50), 0);
    // The span from 50 to 50 adds no time, so the rate would divide by zero; it is reported as 0
    // instead.
    EXPECT_EQ(p.sample_per_seconds, 0.0f);

    // The clock variants measure real time.
    SDL_ProfilerReset(&p, -1);
    SDL_ProfilerBegin(&p);
    SDL_Delay(5);
    EXPECT_GE(SDL_ProfilerEnd(&p), 0);
    EXPECT_EQ(p.total_counter, 1);
}

/* Event rate */

TEST(SdlSpeedSampler, RateStartsAtTheSecondStampAndCoversTheLastNine)
{
    SDL_SpeedSampler s;
    memset(&s, 0x33, sizeof(s));
    SDL_SpeedSamplerReset(&s);
    EXPECT_EQ(s.capacity, 10);

    EXPECT_EQ(SDL_SpeedSamplerAddAt(&s, 10000, 0, nullptr), 0.0f);
    // The rate counts the gaps between stamps and not the stamps: one gap in 100 ms gives 10 per
    // second, and two gaps in 200 ms give the same. A lone stamp has no gap and gives 0.
    EXPECT_FLOAT_EQ(SDL_SpeedSamplerAddAt(&s, 10100, 0, nullptr), 10.0f);
    EXPECT_FLOAT_EQ(SDL_SpeedSamplerAddAt(&s, 10200, 0, nullptr), 10.0f);

    // Much later, stamps 10 ms apart: once nine of them are in, the early
    // stamps no longer count and the rate is exactly 100/s.
    float rate = 0;
    for (int i = 0; i < 9; ++i)
        rate = SDL_SpeedSamplerAddAt(&s, 50000 + 10 * i, 0, nullptr);
    EXPECT_FLOAT_EQ(rate, 100.0f);
    // With nine stamps held there are 8 gaps of 10 ms, so 8 * 1000 / 80 = 100. These 31 further
    // stamps run well past the capacity of 10, so the rate also has to hold while old slots are
    // being reused.
    for (int i = 9; i < 40; ++i) {
        rate = SDL_SpeedSamplerAddAt(&s, 50000 + 10 * i, 0, nullptr);
        EXPECT_FLOAT_EQ(rate, 100.0f) << i;
    }
    EXPECT_EQ(s.count, 9);
}

TEST(SdlSpeedSampler, StampsWithoutATimeSpanGiveZero)
{
    SDL_SpeedSampler s;
    SDL_SpeedSamplerReset(&s);
    for (int i = 0; i < 25; ++i)
        EXPECT_EQ(SDL_SpeedSamplerAddAt(&s, 7000, 1, "same"), 0.0f) << i;
    // Nine stamps count here, eight at 7000 and this one at 7080, so the result is 8 * 1000 / 80 =
    // 100. The older equal stamps have dropped out.
    EXPECT_FLOAT_EQ(SDL_SpeedSamplerAddAt(&s, 7080, 0, nullptr), 100.0f);
}

TEST(SdlSpeedSampler, LogsTheRateAtMostOncePerSecond)
{
    morvu::test::LogCapture cap;
    SDL_SpeedSampler s;
    SDL_SpeedSamplerReset(&s);
    SDL_SpeedSamplerAddAt(&s, 100000, 1, "vdec");  // no rate yet: no line
    // The first rate comes at 100100 and is logged. The stamp at 101100 is exactly 1000 ms later
    // and still too early, so the next line waits for 101200. By the same rule 102300 follows, and
    // nothing more is due up to 102500.
    for (uint64_t t = 100100; t <= 102500; t += 100)
        SDL_SpeedSamplerAddAt(&s, t, 1, "vdec");
    SDL_SpeedSamplerAddAt(&s, 102600, 0, "vdec");  // not asked to log
    SDL_SpeedSampler s2;
    SDL_SpeedSamplerReset(&s2);
    SDL_SpeedSamplerAddAt(&s2, 5000, 1, nullptr);
    // One gap of 500 ms gives 2.00. The null name is printed as N/A.
    SDL_SpeedSamplerAddAt(&s2, 5500, 1, nullptr);

    std::vector<std::string> texts;
    for (const auto &l : cap.lines())
        if (l.tag == "VEZARAZA") {
            EXPECT_EQ(l.prio, ANDROID_LOG_WARN);
            texts.push_back(l.text);
        }
    // Lines at 100100, then the first stamp more than 1000 ms later (101200),
    // then 102300.
    const std::vector<std::string> want = {"vdec: 10.00\n", "vdec: 10.00\n", "vdec: 10.00\n",
                                           "N/A: 2.00\n"};
    EXPECT_EQ(texts, want);
}

TEST(SdlSpeedSampler, ClockVariantCounts)
{
    SDL_SpeedSampler s;
    SDL_SpeedSamplerReset(&s);
    EXPECT_EQ(SDL_SpeedSamplerAdd(&s, 0, nullptr), 0.0f);
    // The pause makes the two stamps differ. Stamps of the same millisecond span no time and would
    // give 0.
    SDL_Delay(30);
    EXPECT_GT(SDL_SpeedSamplerAdd(&s, 0, nullptr), 0.0f);
}

/* Quantity per second */

TEST(SdlSpeedSampler2, SlidesOverItsWindowAndRestartsAfterAPause)
{
    enum Op { kAdd, kGet };
    // Quantities are scaled in whole numbers once the time covered exceeds the 2000 ms window. In
    // the last step the tick goes from 5000 back to 4800, which counts as 200 ms: 700 in 2200 ms
    // scales to 636 in 2000, and 636 per 2 seconds is 318. A get works the speed out for its
    // moment without storing it, so the add that follows starts from the state of the last add.
    struct Step {
        Op op;
        int quantity;
        int64_t now;
        int64_t want;
    };
    const Step steps[] = {
        {kAdd, 1000, 500, 2000},   // 1000 in 500 ms
        {kAdd, 1000, 1000, 2000},  // 2000 in 1000 ms
        {kGet, 0, 1500, 1333},     // 2000 in 1500 ms, nothing stored
        {kAdd, -5, 1500, 0},       // negative: ignored
        {kAdd, 0, 1000, 2000},     // same tick: speed kept
        {kAdd, 2000, 2500, 1600},  // 4000 in 2500 ms scaled to 3200 in 2000
        {kGet, 0, 3000, 1280},     // 3200 in 2500 scaled to 2560 in 2000
        {kGet, 0, 4500, 0},        // a pause of the whole window
        {kAdd, 600, 5000, 300},    // restart: 600 over the window alone
        {kGet, 0, 5500, 240},      // 600 in 2500 scaled to 480 in 2000
        {kAdd, 100, 4800, 318},    // the tick may step back: |elapsed|
    };
    SDL_SpeedSampler2 s;
    SDL_SpeedSampler2ResetAt(&s, 2000, 0);
    EXPECT_EQ(s.sample_range, 2000);
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        const Step &k = steps[i];
        int64_t got = k.op == kAdd ? SDL_SpeedSampler2AddAt(&s, k.quantity, k.now)
                                   : SDL_SpeedSampler2GetSpeedAt(&s, k.now);
        EXPECT_EQ(got, k.want) << "step " << i;
    }
}

TEST(SdlSpeedSampler2, ZeroSpansAndZeroWindowsDoNotDivide)
{
    SDL_SpeedSampler2 s;
    SDL_SpeedSampler2ResetAt(&s, 2000, 100);
    EXPECT_EQ(SDL_SpeedSampler2GetSpeedAt(&s, 100), 0);
    EXPECT_EQ(SDL_SpeedSampler2AddAt(&s, 500, 100), 0);  // no time covered yet
    EXPECT_EQ(SDL_SpeedSampler2GetSpeedAt(&s, 100), 0);
    // The 500 added while no time had passed were kept, so adding 0 a quarter of a second later
    // brings them into the speed: 500 * 1000 / 250 = 2000.
    EXPECT_EQ(SDL_SpeedSampler2AddAt(&s, 0, 350), 2000);  // 500 in 250 ms

    SDL_SpeedSampler2ResetAt(&s, 0, 100);
    EXPECT_EQ(SDL_SpeedSampler2AddAt(&s, 500, 100), 0);
    EXPECT_EQ(SDL_SpeedSampler2AddAt(&s, 500, 200), 0);
    EXPECT_EQ(SDL_SpeedSampler2GetSpeedAt(&s, 200), 0);

    // The clock variants work on the real tick.
    SDL_SpeedSampler2Reset(&s, 100000);
    SDL_Delay(20);
    // The window of 100 seconds is far longer than the delay, so the quantity is not scaled down
    // and the sampler does not restart. 1000 in about 20 ms stays well above 0.
    EXPECT_GT(SDL_SpeedSampler2Add(&s, 1000), 0);
    EXPECT_GT(SDL_SpeedSampler2GetSpeed(&s), 0);
}

}  // namespace
