// Server address selection: SRT-probe detection against loopback
// responders, the order and scores it stores, the readers, the re-detect
// rule, the best-address rewrite of a decoded URL, the ICMP reply checks,
// and ICMP echo on loopback inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "srt_peer.hpp"
#include "srt-source/aes_text.h"
#include "srt-source/ip_detect.h"
#include "srtcore/srt.h"

#include "player/vyxplayer.h"

using morvu::peers::SrtPeer;
using morvu::peers::SrtPeerOptions;

namespace
{

// SRT peers on 127.0.0.1 and 127.0.0.2 sharing one port (the detection
// probes every host at the same port), answering probes after a delay.
struct TwoResponders
{
    std::unique_ptr<SrtPeer> one, two;
    uint16_t port = 0;
    static SrtPeer *peer(const char *host, uint16_t port, int delay_ms)
    {
        SrtPeerOptions o;
        o.host = host;
        o.port = port;
        o.probe_delay_ms = delay_ms;
        try
        {
            return new SrtPeer(o);
        }
        catch (const std::exception &)
        {
            return nullptr;   // the port is taken
        }
    }
    TwoResponders(int delay1, int delay2)
    {
        for (int attempt = 0; attempt < 20 && !port; ++attempt)
        {
            one.reset(peer("127.0.0.1", 0, delay1));
            if (!one)
                continue;
            two.reset(peer("127.0.0.2", one->port(), delay2));
            if (two)
                port = one->port();
        }
    }
    // The peer on 127.0.0.2 again, on the same port, with another delay.
    bool setSecondDelay(int delay_ms)
    {
        two.reset();
        two.reset(peer("127.0.0.2", port, delay_ms));
        return two != nullptr;
    }
};

void fill(IpQualityRecord *rec, std::initializer_list<const char *> hosts)
{
    memset(rec, 0, sizeof(IpQualityRecord) * IP_DETECT_MAX_HOSTS);
    int i = 0;
    for (const char *h : hosts)
        snprintf(rec[i++].host, sizeof rec[0].host, "%s", h);
}

std::string str(const char *s)
{
    return s ? s : "(null)";
}

}  // namespace

// First in this file: the table starts empty and has never detected.
TEST(IpDetect, ReDetectRule)
{
    EXPECT_TRUE(needDetectIp(false)) << "never detected: run now";
    EXPECT_FALSE(needDetectIp(false)) << "the first answer reserved it";
    EXPECT_TRUE(needDetectIp(true));
    IpQualityRecord rec[IP_DETECT_MAX_HOSTS];
    fill(rec, {});
    EXPECT_EQ(0, startDetectIp(rec, 0, 0, 1, 600, 3, 1, 9)) << "nothing stored to probe";
}

TEST(IpDetect, SrtProbesOrderTheHostsAndTheBestIsRead)
{
    srt_startup();
    TwoResponders peers(40, 5);
    ASSERT_NE(0, peers.port);
    IpQualityRecord rec[IP_DETECT_MAX_HOSTS];
    fill(rec, {"::1", "127.0.0.1", "127.0.0.2"});

    // A detection running holds off every other one.
    std::atomic<bool> during{true};
    std::thread probe([&] {
        EXPECT_EQ(3, startDetectIp(rec, 3, 1000, 3, 600, 7, 1, peers.port));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    during = needDetectIp(true);
    probe.join();
    EXPECT_FALSE(during.load()) << "no detection while one runs";

    EXPECT_STREQ("127.0.0.2", rec[0].host);
    EXPECT_STREQ("127.0.0.1", rec[1].host);
    EXPECT_STREQ("::1", rec[2].host);
    EXPECT_EQ(-1, rec[2].score);
    EXPECT_EQ(3, rec[2].sent);
    EXPECT_EQ(0, rec[2].replies);
    for (int i = 0; i < 2; ++i)
    {
        EXPECT_EQ(3, rec[i].sent);
        EXPECT_EQ(3, rec[i].replies);
        EXPECT_EQ(rec[i].rtt_sum_ms / 3, rec[i].score) << "no loss: the average";
    }
    EXPECT_GE(rec[1].score, 40);
    EXPECT_LT(rec[0].score, rec[1].score);

    EXPECT_EQ(3, getIpNum());
    EXPECT_EQ(7, getDetectVer());
    EXPECT_EQ("127.0.0.2", str(getBestIp()));
    EXPECT_EQ("127.0.0.1", str(getIpByIndex(1)));
    EXPECT_EQ(nullptr, getIpByIndex(2)) << "no reply: no result";
    EXPECT_EQ(nullptr, getIpByIndex(3));
    EXPECT_EQ(nullptr, getIpByIndex(25));
    EXPECT_EQ(nullptr, getIpByIndex(-1));
    EXPECT_FALSE(needDetectIp(false)) << "just detected, interval 600 s";
    EXPECT_TRUE(needDetectIp(true));

    // Every round again with n 0: the stored hosts, now answering at once
    // on 127.0.0.2 (score 0 is a result).
    ASSERT_TRUE(peers.setSecondDelay(0));
    IpQualityRecord again[IP_DETECT_MAX_HOSTS];
    memset(again, 0x7f, sizeof again);
    EXPECT_EQ(3, startDetectIp(again, 0, 1000, 2, 600, 8, 1, peers.port));
    EXPECT_STREQ("127.0.0.2", again[0].host);
    EXPECT_EQ(2, again[0].sent);
    // Under a millisecond when idle (score 0 as a result is a table case of
    // its own); a loaded machine adds its scheduling.
    EXPECT_LT(again[0].score, 40);
    EXPECT_EQ("127.0.0.2", str(getBestIp()));
    srt_cleanup();
}

TEST(IpDetect, BestAddressReplacesTheHostOfADecodedUrl)
{
    srt_startup();
    TwoResponders peers(20, 0);
    ASSERT_NE(0, peers.port);
    IpQualityRecord rec[IP_DETECT_MAX_HOSTS];
    fill(rec, {"127.0.0.1", "127.0.0.2"});
    ASSERT_EQ(2, startDetectIp(rec, 2, 0, 1, 600, 1, 1, peers.port));
    ASSERT_EQ("127.0.0.2", str(getBestIp()));

    char *cipher = AES_128_ECB_PKCS5Padding_Encrypt("srt://127.0.0.1:9000?streamid=live/a&replace=1", MORVU_TEST_ZANDEL_KEY);
    ASSERT_NE(nullptr, cipher);
    const std::string url = std::string("zandel://") + cipher + "&uid=42";
    free(cipher);
    VezArazaPlayer *mp = vyxmp_create(nullptr);
    ASSERT_NE(nullptr, mp);
    ASSERT_EQ(0, vyxmp_set_data_source(mp, url.c_str()));
    ASSERT_NE(nullptr, mp->data_source);
    EXPECT_EQ(0, strncmp(mp->data_source, "srt://127.0.0.2:9000?", 21)) << mp->data_source;
    EXPECT_NE(nullptr, strstr(mp->data_source, "live/a")) << mp->data_source;
    vyxmp_shutdown(mp);
    vyxmp_dec_ref(mp);
    srt_cleanup();
}

TEST(IpDetect, SetBestIpAndClampedCounts)
{
    srt_startup();
    TwoResponders peers(0, 0);
    ASSERT_NE(0, peers.port);
    // 25 hosts: the first 20 are probed and stored.
    IpQualityRecord rec[25];
    memset(rec, 0, sizeof rec);
    for (int i = 0; i < 25; ++i)
        snprintf(rec[i].host, sizeof rec[i].host, "%s", i == 0 ? "127.0.0.2" : "127.0.0.1");
    EXPECT_EQ(20, startDetectIp(rec, 25, 0, 1, 600, 5, 1, peers.port));
    EXPECT_EQ(20, getIpNum());
    EXPECT_EQ(0, rec[20].sent) << "beyond 20 nothing is touched";
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(1, rec[i].sent);

    ASSERT_NE(nullptr, getBestIp());
    EXPECT_EQ(EINVAL, setBestIp("a-host-of-20-chars!!")) << "refused, not cut";
    EXPECT_NE("a-host-of-20-chars", str(getBestIp()).substr(0, 18));
    EXPECT_EQ(0, setBestIp("host-of-19-chars.xy"));
    EXPECT_EQ("host-of-19-chars.xy", str(getBestIp()));
    EXPECT_EQ(0, setBestIp(nullptr));
    EXPECT_EQ(nullptr, getBestIp());
    EXPECT_EQ(0, getDetectVer());
    EXPECT_EQ(0, setBestIp("127.0.0.9")) << "no result: ignored";
    EXPECT_EQ(nullptr, getBestIp());
    srt_cleanup();
}

TEST(IpDetect, ScoresAndSort)
{
    IpQualityRecord rec[3] = {};
    strcpy(rec[0].host, "a");
    rec[0].score = 40;
    strcpy(rec[1].host, "b");
    rec[1].score = -1;
    strcpy(rec[2].host, "c");
    rec[2].score = 30;
    sortIpQuality(rec, 3);
    EXPECT_STREQ("c", rec[0].host);
    EXPECT_STREQ("a", rec[1].host);
    EXPECT_STREQ("b", rec[2].host);

    timeval a{11, 100000}, b{10, 900000}, d;
    tv_sub(&d, &a, &b);
    EXPECT_EQ(0, d.tv_sec);
    EXPECT_EQ(200000, d.tv_usec);
}

TEST(IpDetect, EchoRequestAndReplyChecks)
{
    unsigned char req[IP_DETECT_ICMP_PACKET_SIZE];
    timeval sent;
    pack(req, 3, &sent);
    EXPECT_EQ(8, req[0]);
    EXPECT_EQ(0, req[1]);
    EXPECT_EQ(0, cal_chksum(reinterpret_cast<unsigned short *>(req), sizeof req)) << "checksum over all 64 bytes";
    uint16_t seq;
    memcpy(&seq, req + 6, 2);
    EXPECT_EQ(3, seq);
    const unsigned short odd[] = {0x0102, 0x0003};
    EXPECT_EQ((unsigned short)(~(0x0102 + 0x0003) & 0xffff), cal_chksum(odd, 3));

    // The reply as the datagram socket hands it over: type 0, no IP header.
    unsigned char reply[IP_DETECT_ICMP_PACKET_SIZE];
    memcpy(reply, req, sizeof reply);
    reply[0] = 0;
    EXPECT_GE(unpack(reply, sizeof reply, 3, &sent), 0);
    EXPECT_EQ(-1, unpack(reply, sizeof reply, 4, &sent)) << "another sequence";
    EXPECT_EQ(-1, unpack(reply, 23, 3, &sent)) << "shorter than the echoed request's time";
    EXPECT_EQ(-1, unpack(reply, 7, 3, &sent));
    // A forged send time in the reply does not change the measured time.
    timeval longago;
    gettimeofday(&longago, nullptr);
    const int64_t forged = int64_t(longago.tv_sec) - 3600;
    memcpy(reply + 8, &forged, 8);
    const int rtt = unpack(reply, sizeof reply, 3, &sent);
    EXPECT_GE(rtt, 0);
    EXPECT_LT(rtt, 1000);
    // A header length taken from the first byte that leaves too little.
    unsigned char withip[40] = {0x4f};
    EXPECT_EQ(-1, unpack(withip, sizeof withip, 3, &sent));
    unsigned char ipreply[20 + IP_DETECT_ICMP_PACKET_SIZE] = {0x45};
    memcpy(ipreply + 20, reply, sizeof reply);
    EXPECT_GE(unpack(ipreply, sizeof ipreply, 3, &sent), 0) << "a 20-byte IP header is skipped";
}

// ICMP echo needs datagram ICMP sockets, which ping_group_range refuses by
// default. As root, a child process takes a network namespace of its own
// (loopback only), widens the range there and pings 127.0.0.1.
TEST(IpDetect, IcmpEchoOnLoopback)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "ICMP echo needs root to widen net.ipv4.ping_group_range in a namespace of its own";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        strcpy(ifr.ifr_name, "lo");
        ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
        if (s < 0 || ioctl(s, SIOCSIFFLAGS, &ifr) != 0)
            _exit(77);
        close(s);
        FILE *f = fopen("/proc/sys/net/ipv4/ping_group_range", "w");
        if (!f || fputs("0 2147483647", f) < 0 || fclose(f) != 0)
            _exit(77);
        if (ping("127.0.0.1", 0) < 0)
            _exit(2);
        IpQualityRecord rec[IP_DETECT_MAX_HOSTS];
        memset(rec, 0, sizeof rec);
        strcpy(rec[0].host, "127.0.0.1");
        strcpy(rec[1].host, "localhost");
        if (startDetectIp(rec, 2, 1000, 2, 600, 1, 0, 0) != 2)
            _exit(3);
        if (rec[0].replies != 2 || rec[1].replies != 2 || rec[0].score < 0)
            _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no network namespace of our own here (unshare or the sysctl refused)";
    EXPECT_EQ(0, WEXITSTATUS(status));
}
