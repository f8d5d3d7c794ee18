// A userspace impairment relay for UDP on loopback: datagrams from the
// client (the first address that sends to the relay's port) go to the
// target, the target's answers go back to the client. Each direction has
// its own seeded random loss, delay, jitter and reordering.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace morvu::peers {

struct RelayDirection {
    double loss = 0.0;        // probability of dropping a datagram, 0..1
    int delay_ms = 0;         // added one-way delay
    int jitter_ms = 0;        // + uniform 0..jitter_ms per datagram
    double reorder = 0.0;     // probability of holding a datagram back ...
    int reorder_gap = 1;      // ... until this many later ones have gone
};

struct RelayOptions {
    std::string host = "127.0.0.1";  // loopback only
    uint16_t port = 0;               // relay's own port (0: any)
    uint16_t target_port = 0;        // where the client's datagrams go
    uint32_t seed = 1;
    RelayDirection to_target;        // client -> target
    RelayDirection to_client;        // target -> client
};

struct RelayCounts {
    uint64_t forwarded = 0;
    uint64_t dropped = 0;
    uint64_t reordered = 0;
};

class UdpRelay {
public:
    // Binds and starts the relay thread. Throws std::runtime_error on a
    // non-loopback address or a socket failure.
    explicit UdpRelay(RelayOptions options);
    ~UdpRelay();
    UdpRelay(const UdpRelay &) = delete;
    UdpRelay &operator=(const UdpRelay &) = delete;

    uint16_t port() const { return port_; }
    void stop();
    RelayCounts to_target() const;
    RelayCounts to_client() const;

private:
    struct Impl;
    void run();

    RelayOptions opt_;
    uint16_t port_ = 0;
    int fd_client_ = -1;   // the relay's port: client side
    int fd_target_ = -1;   // connected to the target
    std::atomic<bool> stop_{false};
    mutable std::mutex counts_lock_;
    RelayCounts counts_[2];
    Impl *impl_ = nullptr;
    std::thread thread_;
};

}  // namespace morvu::peers
