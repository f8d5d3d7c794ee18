// Sends an MPEG-TS file to a loopback UDP port as datagrams of 7 TS
// packets, paced by the stream's PCR or by a fixed byte rate, for a bounded
// time. When looping, PCR, PTS, DTS and continuity counters are shifted so
// that the stream continues without a jump.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace morvu::peers {

struct UdpTsOptions {
    std::string host = "127.0.0.1";  // loopback only
    uint16_t port = 0;
    // 0: pace by PCR; otherwise bytes per second.
    uint64_t byte_rate = 0;
    bool loop = false;
    // Sending ends after this long at the latest.
    std::chrono::milliseconds max_duration{10000};
    size_t packets_per_datagram = 7;
};

class UdpTsPeer {
public:
    // Reads the file and starts sending on a background thread.
    // Throws std::runtime_error on a bad file, address or socket.
    UdpTsPeer(const std::string &ts_file, UdpTsOptions options);
    ~UdpTsPeer();
    UdpTsPeer(const UdpTsPeer &) = delete;
    UdpTsPeer &operator=(const UdpTsPeer &) = delete;

    void stop();
    // Waits for the sender to end by itself; false if it is still running
    // after `bound`.
    bool wait(std::chrono::milliseconds bound);
    bool finished() const { return finished_; }
    uint64_t datagrams_sent() const { return datagrams_; }
    uint64_t loops_done() const { return loops_; }
    // Length of the file in 27 MHz PCR ticks from its first to last PCR,
    // 0 when it has none.
    int64_t pcr_span() const { return pcr_span_; }

private:
    void run();
    void schedule();

    UdpTsOptions options_;
    std::vector<uint8_t> data_;        // whole packets only
    std::vector<double> send_time_;    // seconds from the loop start, per datagram
    double loop_seconds_ = 0;
    int64_t pcr_span_ = 0;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    std::atomic<uint64_t> datagrams_{0};
    std::atomic<uint64_t> loops_{0};
    std::thread thread_;
};

}  // namespace morvu::peers
