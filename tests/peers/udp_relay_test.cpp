// The impairment relay on loopback: seeded loss per direction, delay with
// jitter, reordering, and answers routed back to the first client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "udp_relay.hpp"

using morvu::peers::RelayOptions;
using morvu::peers::UdpRelay;

namespace
{
// Owns one loopback UDP descriptor for its whole lifetime. The destructor closes it, so a copy
// would close the same descriptor twice; the tests keep each one as a plain local.
struct Sock
{
    Sock()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The bind above left the port at zero, which lets the kernel choose a free one.
        // getsockname then overwrites the address with the real port.
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
        port = ntohs(a.sin_port);
        // Requests 4 MiB, as the tests send a whole burst before they start reading and the
        // datagrams must wait in the kernel. The system may cap the size.
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    }
    ~Sock() { close(fd); }
    void sendTo(uint16_t p, uint32_t v)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        a.sin_port = htons(p);
        sendto(fd, &v, sizeof v, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // Values received until `ms` pass without one; from: the sender's port.
    std::vector<uint32_t> drain(int ms, uint16_t* from = nullptr)
    {
        std::vector<uint32_t> out;
        pollfd p{fd, POLLIN, 0};
        // The timeout starts again after each datagram, so ms bounds the silence at the end and
        // not the total time.
        while (poll(&p, 1, ms) > 0)
        {
            uint32_t v = 0;
            sockaddr_in a{};
            socklen_t l = sizeof a;
            if (recvfrom(fd, &v, sizeof v, 0, reinterpret_cast<sockaddr*>(&a), &l) == sizeof v)
                out.push_back(v);
            if (from)
                *from = ntohs(a.sin_port);
        }
        return out;
    }
    int fd;
    uint16_t port;
};
}  // namespace

TEST(UdpRelay, SeededLossPerDirection)
{
    Sock target, client;
    RelayOptions o;
    o.target_port = target.port;
    o.seed = 7;
    o.to_target.loss = 0.05;
    UdpRelay relay(o);
    for (uint32_t i = 0; i < 4000; ++i)
    {
        client.sendTo(relay.port(), i);
        // Twenty pauses of 2 ms spread over the 4000 sends give the relay time to keep up, so that
        // the losses counted are the seeded ones and not socket overflow.
        if (i % 200 == 0)
            usleep(2000);
    }
    uint16_t from = 0;
    // Draining first also lets the relay finish before its counters are read. The sender port
    // captured here is the address the answers must go to.
    auto got = target.drain(300, &from);
    ASSERT_NE(0, from);
    const auto c = relay.to_target();
    EXPECT_EQ(4000u, c.forwarded + c.dropped);
    // 4000 sends at 0.05 give 200 expected drops with a standard deviation near 14, so a margin of
    // 60 is over four deviations.
    EXPECT_NEAR(200.0, double(c.dropped), 60.0);
    EXPECT_EQ(c.forwarded, got.size());

    // Answers (to the relay's target-side address) go back to the client,
    // here without loss.
    for (uint32_t i = 0; i < 100; ++i)
        target.sendTo(from, 10000 + i);
    EXPECT_EQ(100u, client.drain(300).size());
}

TEST(UdpRelay, DelayAndReordering)
{
    Sock target, client;
    RelayOptions o;
    o.target_port = target.port;
    o.to_target.delay_ms = 30;
    o.to_target.reorder = 0.2;
    o.to_target.reorder_gap = 3;
    UdpRelay relay(o);
    const auto t0 = std::chrono::steady_clock::now();
    client.sendTo(relay.port(), 0);
    pollfd p{target.fd, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 2000), 0);
    // One millisecond below the configured 30 leaves room for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(29));
    // Takes value 0 off the queue, so the burst below is judged only on 1 to 500.
    target.drain(10);

    for (uint32_t i = 1; i <= 500; ++i)
        client.sendTo(relay.port(), i);
    auto got = target.drain(300);
    // Counts neighbours that step down: 1, 2, 4, 5, 3 holds one inversion, at 5 to 3. Intact order
    // would give zero.
    int inversions = 0;
    for (size_t i = 1; i < got.size(); ++i)
        inversions += got[i] < got[i - 1];
    EXPECT_GT(inversions, 20);
    EXPECT_GT(relay.to_target().reordered, 0u);
}

TEST(UdpRelay, RefusesNonLoopbackHosts)
{
    RelayOptions o;
    o.host = "10.0.0.1";
    o.target_port = 9;
    // The refusal has to come from the constructor itself, before any datagram is sent.
    EXPECT_THROW(UdpRelay r(o), std::runtime_error);
}
