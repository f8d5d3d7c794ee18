// Tests of the process-wide DNS cache (libavformat/dns_cache.c): the result
// table of its operations, holders and delete marks, expiry, the address
// copy, and concurrent use (run under TSan with the threaded tests).

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include "libavformat/dns_cache.h"
#include "libavutil/time.h"
}

namespace {

// One IPv4 address entry owned by the test.
struct Addr4 {
    // ai.ai_addr points at sin inside the same object. A copied Addr4 would still point into the
    // original, so instances are used in place and must outlive the calls that read them.
    sockaddr_in sin{};
    addrinfo ai{};
    explicit Addr4(const char *ip, int port = 80) {
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        inet_pton(AF_INET, ip, &sin.sin_addr);
        ai.ai_family = AF_INET;
        ai.ai_socktype = SOCK_STREAM;
        ai.ai_protocol = IPPROTO_TCP;
        ai.ai_addrlen = sizeof(sin);
        ai.ai_addr = reinterpret_cast<sockaddr *>(&sin);
    }
};

// Reads the first address as IPv4 and leaves out the port, so it suits AF_INET entries only. The
// caller must hold a reference to the entry while this runs.
std::string ip_of(const DnsCacheEntry *e) {
    char text[INET6_ADDRSTRLEN] = "";
    const auto *sin = reinterpret_cast<const sockaddr_in *>(e->res->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text));
    return text;
}

// A URI of its own per test, so tests never see each other's entries.
std::string uri(const char *name) { return std::string("tcp://") + name + ".test:80"; }

// The cache outlives each test, so the tests remove the entries they added instead of relying on a
// teardown.
class DnsCache : public ::testing::Test {
protected:
    void SetUp() override {
        // The first lookup creates the cache; adding needs it.
        get_dns_cache_reference("tcp://create.test:1");
    }
};

TEST_F(DnsCache, ArgumentAndResultTable) {
    Addr4 a("127.0.0.1");
    // A copy of a valid entry with just the socket address missing, so that a refusal can have no
    // other cause.
    addrinfo no_addr = a.ai;
    no_addr.ai_addr = nullptr;
    const std::string u = uri("table");
    // The calls run from top to bottom while the array is built, before the loop compares
    // anything. Unusable arguments give -1, whereas releasing or removing a URI that has no entry
    // gives 0.
    struct Case {
        const char *what;
        int got, want;
    } cases[] = {
        {"add null uri", add_dns_cache_entry(nullptr, &a.ai, 1000), -1},
        {"add empty uri", add_dns_cache_entry("", &a.ai, 1000), -1},
        {"add null address", add_dns_cache_entry(u.c_str(), nullptr, 1000), -1},
        {"add without socket address", add_dns_cache_entry(u.c_str(), &no_addr, 1000), -1},
        {"add ttl 0", add_dns_cache_entry(u.c_str(), &a.ai, 0), -1},
        {"add ttl -5", add_dns_cache_entry(u.c_str(), &a.ai, -5), -1},
        {"release null uri", release_dns_cache_reference(nullptr, nullptr), -1},
        {"release empty uri", release_dns_cache_reference("", nullptr), -1},
        {"release nothing held", release_dns_cache_reference(u.c_str(), nullptr), 0},
        {"remove null uri", remove_dns_cache_entry(nullptr), -1},
        {"remove empty uri", remove_dns_cache_entry(""), -1},
        {"remove absent", remove_dns_cache_entry(u.c_str()), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(get_dns_cache_reference(nullptr), nullptr);
    EXPECT_EQ(get_dns_cache_reference(""), nullptr);
    EXPECT_EQ(get_dns_cache_reference(u.c_str()), nullptr) << "rejected adds stored nothing";
}

TEST_F(DnsCache, SecondAddKeepsFirstAndKeysMatchExactly) {
    Addr4 a("127.0.0.1"), b("127.0.0.2");
    const std::string u = uri("twice");
    ASSERT_EQ(add_dns_cache_entry(u.c_str(), &a.ai, 60000), 0);
    // A live key refuses a second add even with another address, and the lookup below still finds
    // 127.0.0.1.
    EXPECT_EQ(add_dns_cache_entry(u.c_str(), &b.ai, 60000), -1);
    DnsCacheEntry *e = get_dns_cache_reference(u.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(ip_of(e), "127.0.0.1");
    EXPECT_EQ(e->res->ai_next, nullptr);
    EXPECT_EQ(e->res->ai_canonname, nullptr);
    EXPECT_EQ(e->res->ai_socktype, SOCK_STREAM);
    EXPECT_EQ(get_dns_cache_reference("TCP://twice.test:80"), nullptr) << "case-sensitive";
    EXPECT_EQ(get_dns_cache_reference((u + "?x").c_str()), nullptr) << "whole URI";
    // The release comes before the removal: an entry without holders can be freed at once, while a
    // held one is only marked.
    release_dns_cache_reference(u.c_str(), &e);
    remove_dns_cache_entry(u.c_str());
}

// The holder count goes 2 after two lookups, 3 with the third, then 2, 1 and 0 as they are
// released. The removal in between only sets delete_flag, and the entry goes away at 0.
TEST_F(DnsCache, RemoveWhileHeldByTwoFreesAtLastRelease) {
    Addr4 a("127.0.0.1", 8080), b("127.0.0.2");
    const std::string u = uri("held");
    ASSERT_EQ(add_dns_cache_entry(u.c_str(), &a.ai, 60000), 0);
    DnsCacheEntry *first = get_dns_cache_reference(u.c_str());
    DnsCacheEntry *second = get_dns_cache_reference(u.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first, second);
    EXPECT_EQ(first->ref_count, 2);
    // Returns 0 although the entry is still held and stays in the table.
    EXPECT_EQ(remove_dns_cache_entry(u.c_str()), 0);
    EXPECT_EQ(first->delete_flag, 1);
    // Still handed out while held; adding is refused until it is freed.
    DnsCacheEntry *third = get_dns_cache_reference(u.c_str());
    EXPECT_EQ(third, first);
    release_dns_cache_reference(u.c_str(), &third);
    EXPECT_EQ(add_dns_cache_entry(u.c_str(), &b.ai, 60000), -1);
    release_dns_cache_reference(u.c_str(), &first);
    EXPECT_EQ(ip_of(second), "127.0.0.1") << "usable by the remaining holder";
    EXPECT_EQ(ntohs(reinterpret_cast<sockaddr_in *>(second->res->ai_addr)->sin_port), 8080);
    release_dns_cache_reference(u.c_str(), &second);
    EXPECT_EQ(get_dns_cache_reference(u.c_str()), nullptr);
    // The same add that was refused above now succeeds, because the last release emptied the slot.
    EXPECT_EQ(add_dns_cache_entry(u.c_str(), &b.ai, 60000), 0);
    DnsCacheEntry *fresh = get_dns_cache_reference(u.c_str());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(ip_of(fresh), "127.0.0.2");
    release_dns_cache_reference(u.c_str(), &fresh);
    remove_dns_cache_entry(u.c_str());
}

// Unlike the single removal, remove-all takes even held entries out of the table. A lookup then
// finds nothing and the URI can be added again while the old entry is still in use.
TEST_F(DnsCache, RemoveAllKeepsHeldAddressAndNewerEntrySurvivesOldRelease) {
    Addr4 a("127.0.0.1"), b("127.0.0.2");
    const std::string u = uri("all"), other = uri("all-unheld");
    ASSERT_EQ(add_dns_cache_entry(u.c_str(), &a.ai, 60000), 0);
    ASSERT_EQ(add_dns_cache_entry(other.c_str(), &a.ai, 60000), 0);
    DnsCacheEntry *old = get_dns_cache_reference(u.c_str());
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(remove_all_dns_cache_entry(), 0);
    EXPECT_EQ(get_dns_cache_reference(other.c_str()), nullptr);
    EXPECT_EQ(get_dns_cache_reference(u.c_str()), nullptr) << "the table is emptied";
    EXPECT_EQ(ip_of(old), "127.0.0.1") << "the holder's address stays valid";
    ASSERT_EQ(add_dns_cache_entry(u.c_str(), &b.ai, 60000), 0);
    // The URI now names the newer entry, so only the pointer tells which of the two is being
    // released.
    release_dns_cache_reference(u.c_str(), &old);  // frees the old entry only
    DnsCacheEntry *fresh = get_dns_cache_reference(u.c_str());
    ASSERT_NE(fresh, nullptr) << "the newer entry survives the old one's release";
    EXPECT_EQ(ip_of(fresh), "127.0.0.2");
    release_dns_cache_reference(u.c_str(), &fresh);
    remove_dns_cache_entry(u.c_str());
}

TEST_F(DnsCache, ExpiryByMonotonicClock) {
    Addr4 a("127.0.0.1");
    const std::string u = uri("expiry");
    // The clock is read on both sides of the add, so the expiry must lie between the two readings
    // plus 50 ms, which is 50000 in the clock's microseconds.
    const int64_t before = av_gettime_relative();
    ASSERT_EQ(add_dns_cache_entry(u.c_str(), &a.ai, 50), 0);
    const int64_t after = av_gettime_relative();
    DnsCacheEntry *e = get_dns_cache_reference(u.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_GE(e->expired_time, before + 50000);
    EXPECT_LE(e->expired_time, after + 50000);
    // Saved before the release, since the entry may not be read once the reference is gone.
    const int64_t expiry = e->expired_time;
    release_dns_cache_reference(u.c_str(), &e);
    // Waits until the clock is strictly past the expiry, so the next lookup can't fall on the very
    // tick at which the entry ends.
    while (av_gettime_relative() <= expiry)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(get_dns_cache_reference(u.c_str()), nullptr);
    EXPECT_EQ(add_dns_cache_entry(u.c_str(), &a.ai, 60000), 0) << "the expired slot was emptied";
    remove_dns_cache_entry(u.c_str());
}

TEST_F(DnsCache, ExpiredWhileHeldIsMarkedNotFreed) {
    Addr4 a("127.0.0.1");
    const std::string u = uri("expiry-held");
    ASSERT_EQ(add_dns_cache_entry(u.c_str(), &a.ai, 1), 0);
    DnsCacheEntry *held = get_dns_cache_reference(u.c_str());
    ASSERT_NE(held, nullptr);
    // The expiry can be read from the entry itself here because the reference is still held.
    while (av_gettime_relative() <= held->expired_time)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // An expired entry is no longer handed out even while held. That differs from one marked by
    // remove_dns_cache_entry, which a lookup still returns.
    EXPECT_EQ(get_dns_cache_reference(u.c_str()), nullptr);
    EXPECT_EQ(held->delete_flag, 1);
    EXPECT_EQ(ip_of(held), "127.0.0.1");
    release_dns_cache_reference(u.c_str(), &held);
    // Works only after the release above, which was the last one and freed the marked entry.
    EXPECT_EQ(add_dns_cache_entry(u.c_str(), &a.ai, 60000), 0);
    remove_dns_cache_entry(u.c_str());
}

TEST_F(DnsCache, LongestTimeToLiveSaturates) {
    Addr4 a("127.0.0.1");
    const std::string u = uri("forever");
    ASSERT_EQ(add_dns_cache_entry(u.c_str(), &a.ai, INT64_MAX), 0);
    DnsCacheEntry *e = get_dns_cache_reference(u.c_str());
    ASSERT_NE(e, nullptr) << "an overflowing expiry would have expired at once";
    // The time to live is in milliseconds and the expiry in microseconds, so INT64_MAX cannot be
    // converted without overflow. The expiry stops at INT64_MAX instead.
    EXPECT_EQ(e->expired_time, INT64_MAX);
    release_dns_cache_reference(u.c_str(), &e);
    remove_dns_cache_entry(u.c_str());
}

TEST_F(DnsCache, AddressCopiedByItsLength) {
    // IPv6 (28 bytes) and a longer socket address: every byte is kept.
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(443);
    // The scope id fills the last four of the 28 bytes, so a copy cut to the 16 bytes of an IPv4
    // address would differ in the comparison below.
    sin6.sin6_scope_id = 0x01020304;
    inet_pton(AF_INET6, "::1", &sin6.sin6_addr);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // Fills the path except for its last byte, which stays zero as the terminator, so a shortened
    // copy can't match by chance.
    std::memset(sun.sun_path, 'p', sizeof(sun.sun_path) - 1);
    struct Case {
        const char *name;
        sockaddr *addr;
        socklen_t len;
        int family;
    } cases[] = {
        {"v6", reinterpret_cast<sockaddr *>(&sin6), sizeof(sin6), AF_INET6},
        {"unix", reinterpret_cast<sockaddr *>(&sun), sizeof(sun), AF_UNIX},
    };
    for (const auto &c : cases) {
        addrinfo ai{};
        ai.ai_family = c.family;
        ai.ai_socktype = SOCK_STREAM;
        ai.ai_addrlen = c.len;
        ai.ai_addr = c.addr;
        const std::string u = uri(c.name);
        ASSERT_EQ(add_dns_cache_entry(u.c_str(), &ai, 60000), 0) << c.name;
        DnsCacheEntry *e = get_dns_cache_reference(u.c_str());
        ASSERT_NE(e, nullptr) << c.name;
        EXPECT_EQ(e->res->ai_family, c.family) << c.name;
        // Must hold before the memcmp below, which reads c.len bytes from the cached address.
        ASSERT_EQ(e->res->ai_addrlen, c.len) << c.name;
        // The cache has to own a copy, as the caller's address may be gone before the entry is.
        EXPECT_NE(e->res->ai_addr, c.addr) << c.name;
        EXPECT_EQ(std::memcmp(e->res->ai_addr, c.addr, c.len), 0) << c.name;
        release_dns_cache_reference(u.c_str(), &e);
        remove_dns_cache_entry(u.c_str());
    }
}

// Lookups, releases, removals, additions and remove-all from many threads;
// each holder checks its address while it holds it.
TEST_F(DnsCache, ConcurrentOperations) {
    // Three keys for six threads, so the threads keep meeting on the same entries.
    const std::vector<std::string> uris = {uri("c0"), uri("c1"), uri("c2")};
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // The port differs per thread but the IP does not, so the check below holds whichever
            // thread added the entry.
            Addr4 a("127.0.0.1", 1000 + t);
            for (int i = 0; i < 2000; ++i) {
                const std::string &u = uris[(i + t) % uris.size()];
                // Since 7 and 5 share no factor, five successive values of i reach all five cases.
                // For t = 0 the order is 0, 2, 4, 1, 3; for t = 1 it is 1, 3, 0, 2, 4.
                switch ((i * 7 + t) % 5) {
                case 0:
                case 1: {
                    DnsCacheEntry *e = get_dns_cache_reference(u.c_str());
                    if (e) {
                        if (ip_of(e) != "127.0.0.1")
                            bad = true;
                        release_dns_cache_reference(u.c_str(), &e);
                    }
                    break;
                }
                case 2:
                    // The result is ignored, because another thread may already have added this
                    // key.
                    add_dns_cache_entry(u.c_str(), &a.ai, 60000);
                    break;
                case 3:
                    remove_dns_cache_entry(u.c_str());
                    break;
                default:
                    // When i is a multiple of 50, i * 7 is a multiple of 5, so this case is
                    // reached only with t = 4. One thread thus empties the table, 40 times in its
                    // 2000 rounds.
                    if (i % 50 == 0)
                        remove_all_dns_cache_entry();
                    break;
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    // Read after the joins, so no thread can still set it.
    EXPECT_FALSE(bad);
    for (const auto &u : uris)
        remove_dns_cache_entry(u.c_str());
}

}  // namespace
