// A connection on a multiplexer with its receive worker, reached through
// the impairment relay by the independent SRT peer as caller: it connects
// with a quick-handshake CONCLUSION, sends a paced live stream of numbered
// pattern messages, answers ACKs with ACKACKs and resends what NAKs ask for.
#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "srt_peer.hpp"
#include "transfer_fixture.h"
#include "udp_relay.hpp"

using namespace transfertest;
namespace wire = morvu::peers::srtwire;

namespace
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSlow = true;
#else
constexpr bool kSlow = false;
#endif

bool waitAccepted(std::atomic<CUDT*>& acc)
{
    const uint64_t end = CTimer::getTime() + 3000000;
    while (!acc.load() && CTimer::getTime() < end)
        usleep(1000);
    return acc.load() != nullptr;
}
}  // namespace

// Makes the kernel drop datagrams towards a local UDP port; false when it
// could not.
using KernelLoss = std::function<bool(uint16_t port)>;

// A 1.5 s stream through the relay with 20 ms each way and `loss` towards
// the connection; with `readStats` an application thread reads the
// statistics record throughout. With `kernelLoss` the peer sends to the
// connection directly and the loss (about `loss`) comes from the kernel,
// set up once the connection is made.
void streamThroughRelay(double loss, bool readStats = false, const KernelLoss& kernelLoss = nullptr)
{
    WorkerListener wl;
    coretest::Mux& mux = wl.mux;
    CUDT& listener = wl.listener;
    std::atomic<CUDT*>& acc = wl.acc;

    morvu::peers::RelayOptions ro;
    ro.target_port = ntohs(mux.self.sin_port);
    ro.to_target.delay_ms = 20;
    ro.to_client.delay_ms = 20;
    ro.to_target.loss = kernelLoss ? 0.0 : loss;
    ro.seed = 3;
    morvu::peers::UdpRelay relay(ro);

    // 1.5 s of a 1000 packets/s stream, 1316-byte pattern messages.
    const int total = 1500;
    morvu::peers::SrtPeerOptions po;
    po.role = morvu::peers::SrtPeerOptions::Role::Caller;
    const uint16_t muxPort = ntohs(mux.self.sin_port);
    po.target_port = kernelLoss ? muxPort : relay.port();
    po.rate_bps = 1000ull * wire::kMessageBytes * 8;
    // A few more than are read: a loss of the very last message would be
    // known to no one (nothing after it shows the gap).
    po.messages = total + 50;
    morvu::peers::SrtPeer peer(po);
    ASSERT_TRUE(peer.wait_connected(3000)) << "the handshake answer";
    ASSERT_TRUE(waitAccepted(acc));
    if (kernelLoss)
    {
        ASSERT_TRUE(kernelLoss(muxPort)) << "kernel-level loss set up";
    }
    CUDT* u = acc.load();

    std::atomic<int> delivered{0};
    std::atomic<bool> bad{false};
    std::thread reader([&] {
        char buf[1500];
        for (int n = 0; n < total; ++n)
        {
            uint64_t src = 0;
            int r = 0;
            try
            {
                r = u->recvmsg(buf, sizeof buf, src);
            }
            catch (CUDTException&)
            {
                return;
            }
            uint32_t ix = 0;
            if (r != 1316 || !wire::pattern_check(reinterpret_cast<uint8_t*>(buf), size_t(r), &ix, nullptr) ||
                ix != uint32_t(n))
                bad = true;
            ++delivered;
        }
    });
    std::atomic<bool> statsDone{false};
    std::atomic<int> statsRecords{0};
    std::atomic<bool> statsBad{false};
    std::thread stats;
    if (readStats)
        stats = std::thread([&] {
            int64_t lastRecv = 0;
            for (int n = 0; !statsDone; ++n)
            {
                CBytePerfMon perf;
                try
                {
                    u->bstats(&perf, n % 4 == 0, n % 2 == 0);
                }
                catch (CUDTException&)
                {
                    return;
                }
                // Totals never go back, intervals are parts of them.
                if (perf.pktRecvTotal < lastRecv || perf.pktRecv > perf.pktRecvTotal || perf.msRTT < 0)
                    statsBad = true;
                lastRecv = perf.pktRecvTotal;
                ++statsRecords;
                usleep(500);
            }
        });
    const uint64_t end = CTimer::getTime() + 6000000;
    while (delivered < total && CTimer::getTime() < end)
        usleep(5000);

    EXPECT_EQ(total, delivered.load()) << "every message once, in order";
    EXPECT_FALSE(bad.load()) << "byte-exact";
    if (loss > 0)
    {
        EXPECT_GT(peer.counts().retransmitted, 0u);
    }
    {
        std::vector<morvu::peers::SrtPeerEvent> acks;
        for (auto& e : peer.log())
            if (e.pkt.control() && e.pkt.type() == wire::kAck)
                acks.push_back(e);
        size_t withRates = 0;
        for (const auto& a : acks)
        {
            const size_t payload = a.bytes - wire::kHeaderBytes;
            EXPECT_TRUE(payload == 16 || payload == 28) << payload;
            withRates += payload == 28;
        }
        EXPECT_GT(withRates, 0u);
        ASSERT_GT(acks.size(), 10u);
        // A loss holds the acknowledged sequence, and so the ACKs, back.
        std::vector<double> gaps;
        for (size_t i = 1; i < acks.size(); ++i)
            gaps.push_back(double(acks[i].at_us - acks[i - 1].at_us) / 1000.0);
        std::sort(gaps.begin(), gaps.end());
        const double ms = gaps[gaps.size() / 2];
        if (loss == 0)
        {
            // The timer is checked at each packet (1 ms apart): 5-6 ms.
            // Instrumented builds only bound it: their worker runs late.
            EXPECT_GE(ms, 4.5) << "an ACK every 5 ms while data flows";
            // A loaded machine's sender comes in bursts, and the ACKs with it.
            EXPECT_LE(ms, kSlow ? 20.0 : 12.0) << "an ACK every 5 ms while data flows";
        }
    }
    statsDone = true;
    if (stats.joinable())
        stats.join();
    if (readStats)
    {
        EXPECT_GT(statsRecords.load(), 100);
        EXPECT_FALSE(statsBad.load());
        CBytePerfMon perf;
        u->bstats(&perf, false, true);
        EXPECT_GE(perf.pktRecvTotal, total);
        EXPECT_GT(perf.pktSentACKTotal, 0);
        EXPECT_GT(perf.msRTT, 30.0);
    }
    u->close();
    reader.join();
    // The worker lets go of the closed connection at its next timer pass.
    const uint64_t gone = CTimer::getTime() + 3000000;
    while (u->rcvListNode()->m_bOnList && CTimer::getTime() < gone)
        usleep(1000);
    EXPECT_FALSE(u->rcvListNode()->m_bOnList.load());
    // Read once the worker is done with the connection (the counters are
    // the worker's own).
    // Two 20 ms legs at least; the relay's and the worker's scheduling add
    // to it on a loaded machine (about 40-43 ms when idle).
    if (!kernelLoss)
    {
        EXPECT_GE(u->rtt(), 38000) << "two 20 ms relay legs";
        EXPECT_LE(u->rtt(), kSlow ? 80000 : 55000) << "two 20 ms relay legs";
    }
    EXPECT_EQ(0, u->m_stats.rcvDropTotal) << "nothing given up";
    if (loss > 0 && !readStats)   // an interval counter: the reader clears it
    {
        EXPECT_GT(u->m_stats.rcvRetrans, 0);
    }

    listener.close();
}

TEST(SrtTransferRelay, RttFromAckAckAndAckCadence)
{
    streamThroughRelay(0.0);
}

TEST(SrtTransferRelay, RandomLossIsRepairedInOrderAndByteExact)
{
    // Instrumented builds run too slowly for the 5 % case's repair chains.
    const std::vector<double> rates = kSlow ? std::vector<double>{0.01} : std::vector<double>{0.01, 0.05};
    for (double loss : rates)
    {
        SCOPED_TRACE(loss);
        streamThroughRelay(loss);
    }
}
TEST(SrtTransferRelay, StatisticsReadDuringTraffic)
{
    streamThroughRelay(0.01, true);
}

namespace
{
// The first of `names` that is an executable file, else "".
std::string findTool(std::initializer_list<const char*> names)
{
    for (const char* n : names)
        if (access(n, X_OK) == 0)
            return n;
    return std::string();
}

// Runs `body` on a thread of its own that has moved into a new network
// namespace with its loopback up (threads and sockets it creates stay
// there; the namespace goes with them). Returns why it could not, or "".
std::string inPrivateNetns(const std::string& ip, const std::function<void()>& body)
{
    std::string why;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) != 0)
        {
            why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
            return;
        }
        if (system((ip + " link set lo up").c_str()) != 0)
        {
            why = "ip link set lo up failed";
            return;
        }
        body();
    });
    t.join();
    return why;
}
}  // namespace

TEST(SrtTransferRelay, KernelLossInAPrivateNamespaceIsRepaired)
{
    // Kernel-level random loss: nftables drops 5 % of the datagrams towards
    // the connection inside a network namespace of the test's own.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace with nftables";
    const std::string nft = findTool({"/usr/sbin/nft", "/sbin/nft"});
    const std::string ip = findTool({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
    if (nft.empty() || ip.empty())
        GTEST_SKIP() << "nft or ip not installed (tools/setup.sh installs nftables and iproute2)";
    const double loss = kSlow ? 0.01 : 0.05;
    const std::string why = inPrivateNetns(ip, [&] {
        streamThroughRelay(loss, false, [&](uint16_t port) {
            char rule[160];
            snprintf(rule, sizeof rule, "add rule inet morvu in udp dport %u numgen random mod 100 '<' %d drop",
                     unsigned(port), int(loss * 100));
            for (const std::string& cmd : {std::string("add table inet morvu"),
                                          std::string("add chain inet morvu in '{ type filter hook input priority 0; }'"),
                                          std::string(rule)})
                if (system((nft + " " + cmd).c_str()) != 0)
                    return false;
            return true;
        });
    });
    if (!why.empty())
        GTEST_SKIP() << why;
}
