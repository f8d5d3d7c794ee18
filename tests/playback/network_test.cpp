// HTTP sources played through the player handle on the loopback peer, for
// what the network layer reports and keeps: the DNS cache across two plays
// of one handle ("dns_cache_timeout") and the traffic byte count (property
// 20204). Name lookups go through a wrapped getaddrinfo that answers one
// made-up name with 127.0.0.1 and counts the lookups of it.
#include <gtest/gtest.h>

#include <netdb.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "http_peer.hpp"
#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "session.hpp"

extern "C" {
#include "libavformat/application.h"
#include "libavformat/dns_cache.h"
}

extern "C" {
int __real_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res);
int __wrap_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                       struct addrinfo **res);
}

namespace {

constexpr char kPeerName[] = "media-peer.test";
std::atomic<int> g_lookups{0};

}  // namespace

extern "C" int __wrap_getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                                  struct addrinfo **res) {
    if (node && !strcmp(node, kPeerName)) {
        // URL building asks whether the host is a numeric IPv6 address.
        if (!(hints && (hints->ai_flags & AI_NUMERICHOST)))
            g_lookups++;
        node = "127.0.0.1";
    }
    return __real_getaddrinfo(node, service, hints, res);
}

namespace {

using morvu::test::Session;

// What reaches the host through the player's inject callback.
struct HostEvents {
    std::mutex mu;
    std::vector<AVAppDnsRecord> lookups_done;  // events 6
    int64_t traffic_bytes = 0;                  // events 0x12204
};
HostEvents g_host;

int record_inject(void *opaque, int what, void *data, size_t size) {
    if (opaque != &g_host || !data)
        return 0;
    std::lock_guard<std::mutex> l(g_host.mu);
    if (what == AVAPP_EVENT_DID_DNS_OPEN && size == sizeof(AVAppDnsRecord))
        g_host.lookups_done.push_back(*static_cast<AVAppDnsRecord *>(data));
    else if (what == AVAPP_EVENT_IO_TRAFFIC && size == sizeof(AVAppIoTrafficRecord))
        g_host.traffic_bytes += static_cast<AVAppIoTrafficRecord *>(data)->bytes;
    return 0;
}

// A session whose player reports to the host like the Android bridge's.
class HookedSession : public Session {
public:
    explicit HookedSession(const std::string &url) : Session(url) {
        {
            std::lock_guard<std::mutex> l(g_host.mu);
            g_host.lookups_done.clear();
            g_host.traffic_bytes = 0;
        }
        vyxmp_global_set_inject_callback(record_inject);
        vyxmp_set_inject_opaque(mp, &g_host);
    }
    ~HookedSession() {
        finish();
        vyxmp_global_set_inject_callback(nullptr);
    }
};

// Prepares (the player starts by itself) and waits for the completion that
// follows; messages before index `from` are not looked at.
void play_once(Session &s, size_t from) {
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    ASSERT_TRUE(s.wait_for(FFP_MSG_PREPARED, 15000, nullptr, from));
    ASSERT_TRUE(s.wait_for(FFP_MSG_COMPLETED, 20000, nullptr, from)) << "no completion";
    EXPECT_EQ(s.index_of(FFP_MSG_ERROR, from), -1);
}

std::vector<int> lookup_sources() {
    std::lock_guard<std::mutex> l(g_host.mu);
    std::vector<int> out;
    for (const auto &r : g_host.lookups_done)
        out.push_back(r.source);
    return out;
}

TEST(PlayerNetwork, SecondPlayOfOneHandleTakesTheCachedAddress) {
    morvu::peers::HttpPeer peer(morvu::test::fixture(""));
    const std::string url = "http://" + std::string(kPeerName) + ":" + std::to_string(peer.port()) + "/av.mp4";
    HookedSession s(url);
    vyxmp_set_option(s.mp, FFP_OPT_CATEGORY_FORMAT, "dns_cache_timeout", "60000");
    g_lookups = 0;

    play_once(s, 0);
    EXPECT_EQ(g_lookups.load(), 1);
    const size_t first_requests = peer.requests().size();
    ASSERT_GE(first_requests, 1u);
    auto first = lookup_sources();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), AVAPP_DNS_SOURCE_RESOLVED);

    ASSERT_EQ(vyxmp_stop(s.mp), 0);
    play_once(s, s.events().size());
    EXPECT_GT(peer.requests().size(), first_requests) << "the second play fetched the media again";
    EXPECT_EQ(g_lookups.load(), 1) << "the second play took the cached address";
    auto all = lookup_sources();
    ASSERT_GT(all.size(), first.size());
    for (size_t i = first.size(); i < all.size(); i++)
        EXPECT_EQ(all[i], AVAPP_DNS_SOURCE_CACHE) << i;
    // Entries live in the process-wide cache until removed or replaced.
    remove_dns_cache_entry(("tcp://" + std::string(kPeerName) + ":" + std::to_string(peer.port())).c_str());
}

TEST(PlayerNetwork, TrafficByteCountIsTheBytesServed) {
    // Inputs read in one pass over one connection, to their end.
    for (const char *name : {"av.mp4", "av.flv"}) {
        SCOPED_TRACE(name);
        morvu::peers::HttpPeer peer(morvu::test::fixture(""));
        HookedSession s(peer.url(std::string("/") + name));
        play_once(s, 0);
        ASSERT_EQ(peer.requests().size(), 1u);
        const int64_t counted = vyxmp_get_property_int64(s.mp, FFP_PROP_INT64_TRAFFIC_STATISTIC_BYTE_COUNT, -1);
        EXPECT_EQ(counted, int64_t(peer.bytes_sent())) << "headers and body, as read from the socket";
        std::lock_guard<std::mutex> l(g_host.mu);
        EXPECT_EQ(g_host.traffic_bytes, counted) << "the traffic events the host got";
    }
}

}  // namespace
