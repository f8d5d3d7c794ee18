// The structures with locks of their own, used from several threads: the
// sender loss list (NAK handling inserts, the sender takes and ACKs remove)
// and the packet-time window (the worker records, ACK and statistics read).
#include <gtest/gtest.h>

#include <stdint.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "srtcore/list.h"
#include "srtcore/window.h"
#include "tests/srt-lists/loss_model.h"

namespace {

TEST(SndLossListThreads, ConcurrentInsertTakeRemove)
{
    const int n = 20000;
    const int32_t base = 0x7FFFFFFF - n / 2;   // the run crosses the wrap
    CSndLossList list(n);

    std::atomic<int> added{0};
    std::atomic<bool> writersDone{false};
    // Two writers report interleaved short ranges of the same span.
    auto writer = [&](int phase) {
        for (int off = phase * 4; off < n; off += 8) {
            const int32_t a = lossmodel::advance(base, off);
            added += list.insert(a, lossmodel::advance(a, 3));
        }
    };

    std::vector<int32_t> taken;
    std::thread taker([&] {
        for (;;) {
            const bool done = writersDone.load();
            const int32_t s = list.getLostSeq();
            if (s != -1)
                taken.push_back(s);
            else if (done)
                break;
            (void)list.getLossLength();
        }
    });
    std::thread w0(writer, 0), w1(writer, 1);
    // An ACK of something before everything removes nothing.
    std::thread acker([&] {
        for (int i = 0; i < 2000; ++i)
            list.remove(lossmodel::advance(base, -100));
    });
    w0.join();
    w1.join();
    acker.join();
    writersDone = true;
    taker.join();

    EXPECT_EQ(added.load(), n);
    EXPECT_EQ(list.getLossLength(), 0);
    EXPECT_EQ(static_cast<int>(taken.size()), n);
    EXPECT_EQ(static_cast<int>(std::set<int32_t>(taken.begin(), taken.end()).size()), n);
}

TEST(PktTimeWindowThreads, RecordWhileReading)
{
    CPktTimeWindow<16, 64> w;
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        uint64_t t = CTimer::getTime();
        for (int i = 0; i < 200000; ++i) {
            t += 100;
            w.onPktArrival(1316, t);
            if ((i & 15) == 0)
                w.probe1Arrival(t);
            else if ((i & 15) == 1)
                w.probe2Arrival(1316, t);
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> bad{0};
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!stop) {
                int bytes;
                const int speed = w.getPktRcvSpeed(bytes);
                const int bw = w.getBandwidth();
                if (speed < 0 || bytes < 0 || bw <= 0)
                    ++bad;
            }
        });
    }
    worker.join();
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    int bytes;
    EXPECT_EQ(w.getPktRcvSpeed(bytes), 10000);
    // Probe pairs 100 us apart with 1316-byte payloads scale to 110 us.
    EXPECT_EQ(w.getBandwidth(), 9091);
}

}  // namespace
