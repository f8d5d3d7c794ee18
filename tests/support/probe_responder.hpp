// A loopback answerer of the SRT probe: a request (16 bytes, word 3
// 0xFFFFFFFF) is answered after a set delay with word 3 0xFFFFFFFE and
// word 1 echoed, from the address it came to. One small helper so the
// tests can later use the test peer instead.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace morvu::test {

// Answers probe requests from one background thread. The constructor binds a UDP socket, learns
// its port and then starts run(), which answers until the destructor sets stop_. When the bind
// fails, fd_ stays -1 and no thread starts, so a test should look at ok() before it uses port().
// The delay, the stop flag and the answer count are atomic because the test and the thread share
// them.
class ProbeResponder {
public:
    // Binds ip:port (port 0: any); ok() tells whether the bind worked.
    ProbeResponder(const char *ip, uint16_t port, int delay_ms) : delay_ms_(delay_ms)
    {
        sockaddr_storage ss{};
        socklen_t len;
        if (strchr(ip, ':')) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            inet_pton(AF_INET6, ip, &a->sin6_addr);
            len = sizeof(*a);
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&ss);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            inet_pton(AF_INET, ip, &a->sin_addr);
            len = sizeof(*a);
        }
        fd_ = socket(ss.ss_family, SOCK_DGRAM, 0);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
            if (fd_ >= 0)
                close(fd_);
            fd_ = -1;
            return;
        }
        // With port 0 the system picks the port at bind, so the real number has to be read back.
        getsockname(fd_, reinterpret_cast<sockaddr *>(&ss), &len);
        port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                               : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ProbeResponder()
    {
        // The thread is joined before the socket is closed, so run() never polls a closed
        // descriptor.
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    ProbeResponder(const ProbeResponder &) = delete;
    ProbeResponder &operator=(const ProbeResponder &) = delete;

    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    int answered() const { return answered_.load(); }
    void setDelay(int ms) { delay_ms_ = ms; }

private:
    void run()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms timeout bounds how long an idle thread takes to notice stop_.
            if (poll(&p, 1, 20) <= 0)
                continue;
            uint32_t w[4];
            sockaddr_storage from{};
            socklen_t fl = sizeof(from);
            ssize_t n = recvfrom(fd_, w, sizeof(w), 0, reinterpret_cast<sockaddr *>(&from), &fl);
            if (n != ssize_t(sizeof(w)) || ntohl(w[3]) != 0xFFFFFFFFu)
                continue;
            // The sleep is in the receiving thread, so probes that arrive meanwhile queue in the
            // socket and their delays add up.
            if (delay_ms_ > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_.load()));
            // w[1] goes back as it was received, still in network byte order, so it needs no
            // conversion.
            uint32_t r[4] = {0, w[1], 0, htonl(0xFFFFFFFEu)};
            sendto(fd_, r, sizeof(r), 0, reinterpret_cast<sockaddr *>(&from), fl);
            answered_++;
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<int> delay_ms_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answered_{0};
    std::thread thread_;
};

}  // namespace morvu::test
