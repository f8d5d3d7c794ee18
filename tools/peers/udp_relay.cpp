/*
 * One worker thread joins two UDP sockets: it drops, holds back or delays each datagram it reads
 * and sends the rest on when they fall due. The constructor opens both sockets and then starts the
 * thread, which from there on has the random generator, the queue and the client address to
 * itself; the counters are shared with callers under counts_lock_. In run, a datagram goes through
 * arrive to schedule, directly or by way of the held list, and send_now takes it from the queue.
 * Destruction joins the thread before closing the sockets and freeing the state.
 */
#include "udp_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include "socket_util.hpp"

namespace morvu::peers {

namespace {
using Clock = std::chrono::steady_clock;

struct Pending {
    std::vector<uint8_t> data;
    int dir;   // 0: to target, 1: to client
};
}  // namespace

struct UdpRelay::Impl {
    std::mt19937 rng;
    std::multimap<Clock::time_point, Pending> queue;   // by send time
    // Held back for reordering: (datagram, later ones still to pass).
    std::deque<std::pair<Pending, int>> held[2];
    // Taken from the first datagram read on the client socket and then kept, so later senders do
    // not change where answers go.
    sockaddr_in client{};
    bool have_client = false;
};

UdpRelay::UdpRelay(RelayOptions options) : opt_(std::move(options)) {
    if (!detail::is_loopback_address(opt_.host))
        throw std::runtime_error("relay: loopback addresses only");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, opt_.host.c_str(), &a.sin_addr);
    a.sin_port = htons(opt_.port);
    fd_client_ = socket(AF_INET, SOCK_DGRAM, 0);
    fd_target_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd_client_ < 0 || fd_target_ < 0 || bind(fd_client_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error("relay: cannot bind");
    int big = 8 << 20;
    setsockopt(fd_client_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(fd_target_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t l = sizeof a;
    getsockname(fd_client_, reinterpret_cast<sockaddr *>(&a), &l);
    port_ = ntohs(a.sin_port);
    sockaddr_in t{};
    t.sin_family = AF_INET;
    inet_pton(AF_INET, opt_.host.c_str(), &t.sin_addr);
    t.sin_port = htons(opt_.target_port);
    // Connecting a UDP socket exchanges nothing with the peer; it lets send go without an address
    // and makes the kernel deliver only datagrams from the target.
    if (connect(fd_target_, reinterpret_cast<sockaddr *>(&t), sizeof t) != 0)
        throw std::runtime_error("relay: cannot reach the target");
    impl_ = new Impl;
    impl_->rng.seed(opt_.seed);
    thread_ = std::thread([this] { run(); });
}

UdpRelay::~UdpRelay() {
    stop();
    if (fd_client_ >= 0)
        close(fd_client_);
    if (fd_target_ >= 0)
        close(fd_target_);
    delete impl_;
}

void UdpRelay::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

RelayCounts UdpRelay::to_target() const {
    std::lock_guard<std::mutex> g(counts_lock_);
    return counts_[0];
}

RelayCounts UdpRelay::to_client() const {
    std::lock_guard<std::mutex> g(counts_lock_);
    return counts_[1];
}

void UdpRelay::run() {
    Impl &s = *impl_;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    uint8_t buf[65536];

    auto send_now = [&](const Pending &p) {
        if (p.dir == 0)
            (void)send(fd_target_, p.data.data(), p.data.size(), 0);
        else if (s.have_client)
            (void)sendto(fd_client_, p.data.data(), p.data.size(), 0, reinterpret_cast<sockaddr *>(&s.client),
                         sizeof s.client);
    };
    auto schedule = [&](Pending p) {
        const RelayDirection &d = p.dir == 0 ? opt_.to_target : opt_.to_client;
        int ms = d.delay_ms;
        // Scaling by jitter_ms + 1 before truncation makes the upper bound reachable: with
        // jitter_ms 10, a draw of 0.95 gives 10.45 and adds 10 ms.
        if (d.jitter_ms > 0)
            ms += int(unit(s.rng) * (d.jitter_ms + 1));
        auto due = Clock::now() + std::chrono::milliseconds(ms);
        s.queue.emplace(due, std::move(p));
    };
    auto arrive = [&](int dir, const uint8_t *data, size_t n) {
        const RelayDirection &d = dir == 0 ? opt_.to_target : opt_.to_client;
        {
            std::lock_guard<std::mutex> g(counts_lock_);
            // No number is drawn when loss is 0, so turning loss on or off shifts the random
            // sequence for both directions, which share one generator.
            if (d.loss > 0 && unit(s.rng) < d.loss) {
                ++counts_[dir].dropped;
                return;
            }
            ++counts_[dir].forwarded;
        }
        Pending p{std::vector<uint8_t>(data, data + n), dir};
        if (d.reorder > 0 && unit(s.rng) < d.reorder) {
            std::lock_guard<std::mutex> g(counts_lock_);
            ++counts_[dir].reordered;
            // A held datagram counts as forwarded and as reordered. It returns before the loop
            // below, so it does not bring other held ones closer to release.
            s.held[dir].emplace_back(std::move(p), std::max(1, d.reorder_gap));
            return;
        }
        schedule(std::move(p));
        // Datagrams held back go after the given number of later ones.
        auto &h = s.held[dir];
        // The passing datagram is scheduled before this countdown, so with reorder_gap 3 a held
        // one is scheduled right behind the third. Its delay starts at that point.
        for (auto it = h.begin(); it != h.end();) {
            if (--it->second <= 0) {
                schedule(std::move(it->first));
                it = h.erase(it);
            } else {
                ++it;
            }
        }
    };

    while (!stop_) {
        int timeout = 5;
        if (!s.queue.empty()) {
            // The wait is cut to whole milliseconds and kept within 0 to 5: 2.7 ms left gives 2,
            // 40 ms gives 5, an overdue entry gives 0. The cap also lets the loop notice stop_
            // soon.
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(s.queue.begin()->first - Clock::now());
            timeout = int(std::max<int64_t>(0, std::min<int64_t>(5, wait.count())));
        }
        pollfd p[2] = {{fd_client_, POLLIN, 0}, {fd_target_, POLLIN, 0}};
        if (poll(p, 2, timeout) > 0) {
            // At most 64 reads per side and pass keep a burst from starving the other side and the
            // queue.
            for (int i = 0; i < 64 && (p[0].revents & POLLIN); ++i) {
                sockaddr_in from{};
                socklen_t l = sizeof from;
                const ssize_t n = recvfrom(fd_client_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &l);
                if (n < 0)
                    break;
                if (!s.have_client) {
                    s.client = from;
                    s.have_client = true;
                }
                arrive(0, buf, size_t(n));
            }
            for (int i = 0; i < 64 && (p[1].revents & POLLIN); ++i) {
                const ssize_t n = recv(fd_target_, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 0)
                    break;
                arrive(1, buf, size_t(n));
            }
        }
        const auto now = Clock::now();
        while (!s.queue.empty() && s.queue.begin()->first <= now) {
            send_now(s.queue.begin()->second);
            s.queue.erase(s.queue.begin());
        }
    }
}

}  // namespace morvu::peers
