// Clock, timed waits on the monotonic clock, sleeps and interrupts, locks.
// Time bounds are generous: they catch waits that return at once (a
// monotonic deadline given to a realtime condition lies decades in the
// past) or never, not scheduling jitter.
#include <gtest/gtest.h>

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "srtcore/common.h"

// Compares CTimer with the system's monotonic clock, drives its waits, sleeps and wake-ups, and
// then checks how CGuard holds and releases a pthread mutex. Lower limits on the elapsed time show
// that a wait took place, and upper ones that it ended for the expected reason. Wake-up tests use
// a second thread and repeat the trigger or interrupt, because one that arrives before the other
// thread waits can be lost. The lock tests probe the mutex with trylock and have to undo each
// successful probe.
TEST(SrtTimer, GetTimeIsMonotonicMicroseconds)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Dividing drops the part below a microsecond, so this value cannot be rounded up past the
    // reading taken next.
    const uint64_t mono = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
    const uint64_t t = CTimer::getTime();
    EXPECT_GE(t, mono);
    EXPECT_LT(t - mono, 1000000u);

    uint64_t prev = CTimer::getTime();
    for (int i = 0; i < 10000; ++i)
    {
        const uint64_t now = CTimer::getTime();
        ASSERT_GE(now, prev);
        prev = now;
    }
    uint64_t ticks = 0;
    CTimer::rdtsc(ticks);
    EXPECT_GE(ticks, prev);
    // One tick per microsecond: tick counts and getTime() values share a unit, which is why they
    // could be compared above.
    EXPECT_EQ(CTimer::getCPUFrequency(), 1u);
    EXPECT_EQ(CTimer::readCPUFrequency(), 1u);
}

// Whole seconds and nanoseconds are added separately, then one second is carried. For 10.6 s plus
// 1500000 us, the nanoseconds add up to 1100000000, so the result is 12 s and 100000000 ns. The
// row ending in exactly 1000000000 ns must carry too and give 11 s and 0 ns.
TEST(SrtTimer, DeadlineCarryTable)
{
    const struct { long sec, nsec; uint64_t us; long esec, ensec; } cases[] = {
        {10, 0, 0, 10, 0},
        {10, 0, 1500000, 11, 500000000},
        {10, 600000000, 1500000, 12, 100000000},
        {10, 999999999, 1, 11, 999},
        {10, 999999000, 1, 11, 0},
        {0, 500000000, 500000, 1, 0},
        {5, 123, 10000, 5, 10000123},
        {7, 999999999, 999999, 8, 999998999},
    };
    for (const auto& c : cases)
    {
        timespec base;
        base.tv_sec = c.sec;
        base.tv_nsec = c.nsec;
        const timespec out = CTimer::addUS(base, c.us);
        EXPECT_EQ(out.tv_sec, c.esec) << c.sec << "." << c.nsec << " + " << c.us;
        EXPECT_EQ(out.tv_nsec, c.ensec) << c.sec << "." << c.nsec << " + " << c.us;
    }

    // Huge delays saturate instead of overflowing time_t.
    timespec base{1000, 0};
    const timespec far = CTimer::addUS(base, UINT64_MAX);
    // Only checks that the sum did not wrap to an earlier time and that the nanoseconds are still
    // a valid fraction.
    EXPECT_GT(far.tv_sec, 1000);
    EXPECT_LT(far.tv_nsec, 1000000000L);

    // A nanosecond carry into the largest second saturates too.
    const struct { long long sec; long nsec; uint64_t us; } edges[] = {
        {INT64_MAX, 999999999, 1},
        {INT64_MAX, 999999000, 1},
        {INT64_MAX - 1, 999999999, 2000000},
    };
    for (const auto& e : edges)
    {
        timespec b;
        b.tv_sec = time_t(e.sec);
        b.tv_nsec = e.nsec;
        const timespec out = CTimer::addUS(b, e.us);
        // In the first two rows the carry alone would pass the maximum. In the third, the two
        // whole seconds already go one beyond it before the carry is added.
        EXPECT_EQ(out.tv_sec, time_t(INT64_MAX)) << e.sec << "." << e.nsec << " + " << e.us;
        EXPECT_LT(out.tv_nsec, 1000000000L);
    }
}

TEST(SrtTimer, MonotonicDeadlineIsAhead)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const timespec d = CTimer::monotonicDeadlineUS(1500000);
    // The nanosecond difference may be negative and the sum still comes out right: from 5.9 s to
    // 7.4 s it is 2 minus 0.5, that is 1.5.
    const double diff = double(d.tv_sec - now.tv_sec) + double(d.tv_nsec - now.tv_nsec) / 1e9;
    EXPECT_GE(diff, 1.5);
    EXPECT_LT(diff, 2.5);
    EXPECT_LT(d.tv_nsec, 1000000000L);
}

TEST(SrtTimer, WaitForEventTimesOut)
{
    const uint64_t t0 = CTimer::getTime();
    const int rc = CTimer::waitForEvent();
    const uint64_t dt = CTimer::getTime() - t0;
    // A stray trigger from elsewhere would give 0; nothing else runs here.
    EXPECT_EQ(rc, 2);
    EXPECT_GE(dt, 9000u);
    EXPECT_LT(dt, 2000000u);
}

TEST(SrtTimer, TriggerEventWakesWaiter)
{
    std::atomic<bool> done(false);
    std::atomic<int> got0(0);
    std::thread waiter([&] {
        // The limit on rounds lets this thread finish even if no trigger ever reaches it, so the
        // join below cannot hang.
        for (int i = 0; i < 400 && !done; ++i)
            if (CTimer::waitForEvent() == 0)
                got0++;
    });
    for (int i = 0; i < 400 && got0 == 0; ++i)
    {
        // Sent again and again, since a trigger that comes while the other thread is between two
        // waits may wake nobody.
        CTimer::triggerEvent();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    waiter.join();
    EXPECT_GT(got0.load(), 0);
}

TEST(SrtTimer, CondTimedWaitUsesMonotonicDeadline)
{
    pthread_cond_t cond;
    pthread_mutex_t mutex;
    CGuard::createCond(cond);
    CGuard::createMutex(mutex);

    for (uint64_t delay : {20000u, 150000u})
    {
        // The mutex has to be held when the condition wait starts; the wait releases it and takes
        // it back before returning.
        CGuard g(mutex);
        const uint64_t t0 = CTimer::getTime();
        int rc;
        // Each round waits only for the time left. The elapsed time is capped at the delay so that
        // the unsigned subtraction cannot wrap: with a delay of 20000 and 5000 gone it waits
        // 15000, with 20300 gone it waits 0.
        do
            rc = CTimer::condTimedWaitUS(cond, mutex, delay - std::min<uint64_t>(delay, CTimer::getTime() - t0));
        while (rc == 0 && CTimer::getTime() - t0 < delay);   // spurious wake-ups
        const uint64_t dt = CTimer::getTime() - t0;
        EXPECT_EQ(rc, ETIMEDOUT);
        EXPECT_GE(dt, delay - 1000);
        EXPECT_LT(dt, delay + 2000000);
    }

    // Pointer form, and a signal ends the wait early.
    std::atomic<bool> flag(false);
    std::thread sig([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Setting the flag under the mutex keeps the signal from falling between the waiter's test
        // of the flag and the start of its wait, where it would be lost.
        CGuard g(mutex);
        flag = true;
        pthread_cond_signal(&cond);
    });
    {
        CGuard g(mutex);
        const uint64_t t0 = CTimer::getTime();
        while (!flag && CTimer::getTime() - t0 < 10000000)
            CTimer::condTimedWaitUS(&cond, &mutex, 10000000);
        EXPECT_TRUE(flag.load());
        // Half of the 10 s timeout, so passing means the signal ended the wait and not the
        // deadline.
        EXPECT_LT(CTimer::getTime() - t0, 5000000u);
    }
    // The thread must be gone before the condition and the mutex it uses are released.
    sig.join();

    CGuard::releaseCond(cond);
    CGuard::releaseMutex(mutex);
}

TEST(SrtTimer, SleeptoReachesTarget)
{
    CTimer t;
    const uint64_t t0 = CTimer::getTime();
    // sleepto() takes an absolute time on the getTime() clock, while sleep() further down takes a
    // duration.
    t.sleepto(t0 + 30000);
    const uint64_t dt = CTimer::getTime() - t0;
    EXPECT_GE(dt, 30000u);
    EXPECT_LT(dt, 2000000u);

    // A target in the past returns at once.
    const uint64_t t1 = CTimer::getTime();
    t.sleepto(t1 - 1000);
    EXPECT_LT(CTimer::getTime() - t1, 1000000u);

    const uint64_t t2 = CTimer::getTime();
    t.sleep(20000);
    EXPECT_GE(CTimer::getTime() - t2, 20000u);

    const uint64_t t3 = CTimer::getTime();
    CTimer::sleep();
    EXPECT_LT(CTimer::getTime() - t3, 1000000u);
}

TEST(SrtTimer, InterruptEndsSleep)
{
    CTimer t;
    std::atomic<bool> slept(false);
    const uint64_t t0 = CTimer::getTime();
    std::thread sleeper([&] {
        t.sleepto(CTimer::getTime() + 30000000);   // 30 s unless interrupted
        slept = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Still asleep after 50 ms, so the later wake-up cannot be put down to a sleep that returned
    // at once.
    EXPECT_FALSE(slept.load());
    // Interrupt until the sleeper is out (an interrupt that lands before the
    // sleeper stored its target would be overwritten).
    while (!slept && CTimer::getTime() - t0 < 20000000)
    {
        t.interrupt();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sleeper.join();
    EXPECT_TRUE(slept.load());
    // Well below the 30 s target, which leaves the interrupt as the reason for waking.
    EXPECT_LT(CTimer::getTime() - t0, 10000000u);
}

TEST(SrtGuard, LocksAndUnlocks)
{
    pthread_mutex_t m;
    CGuard::createMutex(m);
    {
        CGuard g(m);
        // On a mutex that is not recursive, trylock reports EBUSY even to the thread that holds
        // it, so one thread is enough for this check.
        EXPECT_EQ(pthread_mutex_trylock(&m), EBUSY);
    }
    // Succeeds only if the guard's destructor released the mutex. The probe now holds it and must
    // unlock before the next guard is made.
    EXPECT_EQ(pthread_mutex_trylock(&m), 0);
    pthread_mutex_unlock(&m);

    {
        CGuard g(m, false);     // not locked: the destructor must not unlock
        EXPECT_EQ(pthread_mutex_trylock(&m), 0);
        pthread_mutex_unlock(&m);
    }

    {
        CGuard g(m);
        // Releases early and must also record that, or the destructor would unlock a mutex the
        // guard no longer holds.
        g.forceUnlock();
        EXPECT_EQ(pthread_mutex_trylock(&m), 0);
        pthread_mutex_unlock(&m);
        g.forceUnlock();        // second time: nothing
    }                           // destructor: nothing

    EXPECT_EQ(CGuard::enterCS(m), 0);
    EXPECT_EQ(CGuard::leaveCS(m), 0);
    CGuard::releaseMutex(m);
}

TEST(SrtGuard, ConcurrentCounter)
{
    pthread_mutex_t m;
    CGuard::createMutex(m);
    // Plain, not atomic: the guard alone keeps increments from being lost. Four threads with 20000
    // rounds each must give exactly 80000.
    long counter = 0;
    std::thread th[4];
    for (auto& t : th)
        t = std::thread([&] {
            for (int i = 0; i < 20000; ++i)
            {
                CGuard g(m);
                ++counter;
            }
        });
    for (auto& t : th)
        t.join();
    EXPECT_EQ(counter, 80000);
    CGuard::releaseMutex(m);
}
