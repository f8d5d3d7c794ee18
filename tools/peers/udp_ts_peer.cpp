/*
 * A transport stream file is played out over UDP in real time, once or in a loop whose passes join
 * into one continuous stream. The constructor loads whole packets into data_, has schedule work
 * out a send time for each datagram, opens the socket and starts the thread last, so run can read
 * the data and the times without a lock. From the second pass on, run shifts PCR, PTS and DTS by
 * the length of the passes already sent, and it renumbers continuity counters throughout. Callers
 * follow progress through wait and end it with stop.
 */
#include "udp_ts_peer.hpp"

#include "socket_util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

namespace morvu::peers {

namespace {

constexpr size_t kTs = 188;
constexpr int64_t kPcrHz = 27000000;
constexpr uint64_t kTs33 = 1ull << 33;

unsigned pid_of(const uint8_t *p) { return ((p[1] & 0x1f) << 8) | p[2]; }

// The adaptation field must be present and at least 7 bytes long, one for the flags and six for
// the PCR, before its PCR flag counts. read_pcr and write_pcr rely on this check.
bool has_pcr(const uint8_t *p)
{
    return (p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10);
}

int64_t read_pcr(const uint8_t *p)
{
    const uint8_t *a = p + 6;
    int64_t base = (int64_t(a[0]) << 25) | (int64_t(a[1]) << 17) | (int64_t(a[2]) << 9) | (int64_t(a[3]) << 1) |
                   (a[4] >> 7);
    int64_t ext = ((a[4] & 1) << 8) | a[5];
    return base * 300 + ext;
}

void write_pcr(uint8_t *p, int64_t pcr)
{
    // The base wraps at 33 bits as receivers expect, while the extension stays within 0 to 299.
    // The 0x7e written below sets the six reserved bits between them.
    int64_t base = (pcr / 300) % static_cast<int64_t>(kTs33), ext = pcr % 300;
    uint8_t *a = p + 6;
    a[0] = static_cast<uint8_t>(base >> 25);
    a[1] = static_cast<uint8_t>(base >> 17);
    a[2] = static_cast<uint8_t>(base >> 9);
    a[3] = static_cast<uint8_t>(base >> 1);
    a[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7e | ((ext >> 8) & 1));
    a[5] = static_cast<uint8_t>(ext);
}

uint64_t read_ts(const uint8_t *b)
{
    return (uint64_t(b[0] & 0x0e) << 29) | (uint64_t(b[1]) << 22) | (uint64_t(b[2] & 0xfe) << 14) |
           (uint64_t(b[3]) << 7) | (b[4] >> 1);
}

void write_ts(uint8_t *b, uint64_t v)
{
    // The value is spread as 3, 8, 7, 8 and 7 bits with marker bits between. The prefix in the top
    // half of byte 0 is kept, since it tells PTS from DTS. For 2^33 + 5 the value wraps to 5 and
    // the last byte becomes 0x0b.
    v %= kTs33;
    b[0] = static_cast<uint8_t>((b[0] & 0xf1) | ((v >> 29) & 0x0e));
    b[1] = static_cast<uint8_t>(v >> 22);
    b[2] = static_cast<uint8_t>(((v >> 14) & 0xfe) | 1);
    b[3] = static_cast<uint8_t>(v >> 7);
    b[4] = static_cast<uint8_t>(((v << 1) & 0xfe) | 1);
}

// Offset of the payload in a packet, or -1 when it has none.
int payload_offset(const uint8_t *p)
{
    int off = 4;
    // The length byte does not count itself: a length of 7 puts the payload at 12, and 183 fills
    // the packet, which gives -1.
    if (p[3] & 0x20)
        off += 1 + p[4];
    if (!(p[3] & 0x10) || off >= static_cast<int>(kTs))
        return -1;
    return off;
}

// Shifts the timing of one packet by `shift90` (90 kHz units).
void shift_packet(uint8_t *p, uint64_t shift90, const std::set<unsigned> &psi)
{
    // This comes before the early returns because a PCR may sit in a packet that starts no PES
    // packet or has no payload. The factor 300 turns 90 kHz units into 27 MHz.
    if (has_pcr(p))
        write_pcr(p, read_pcr(p) + static_cast<int64_t>(shift90) * 300);
    if (!(p[1] & 0x40) || psi.count(pid_of(p)))
        return;
    int off = payload_offset(p);
    if (off < 0 || off + 14 > static_cast<int>(kTs))
        return;
    uint8_t *pes = p + off;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1)
        return;
    uint8_t sid = pes[3];
    // These stream ids carry no optional PES header, so a rewrite at offset 9 would overwrite
    // their payload.
    if (sid == 0xbc || sid == 0xbe || sid == 0xbf || sid == 0xf0 || sid == 0xf1 || sid == 0xff || sid == 0xf2 ||
        sid == 0xf8)
        return;
    // The value 2 means PTS alone and 3 means PTS followed by DTS, five bytes each.
    uint8_t flags = pes[7] >> 6;
    if (flags & 2)
        write_ts(pes + 9, read_ts(pes + 9) + shift90);
    if (flags == 3 && off + 19 <= static_cast<int>(kTs))
        write_ts(pes + 14, read_ts(pes + 14) + shift90);
}

// PAT and PMT PIDs (sections, not PES).
std::set<unsigned> psi_pids(const std::vector<uint8_t> &d)
{
    std::set<unsigned> pids{0, 1, 2, 0x11, 0x12, 0x14, 0x1fff};
    for (size_t i = 0; i + kTs <= d.size(); i += kTs) {
        const uint8_t *p = &d[i];
        if (pid_of(p) != 0 || !(p[1] & 0x40))
            continue;
        int off = payload_offset(p);
        if (off < 0)
            continue;
        off += 1 + p[off];  // pointer field
        if (off + 8 > static_cast<int>(kTs) || p[off] != 0)
            continue;
        int len = ((p[off + 1] & 0x0f) << 8) | p[off + 2];
        // The section length counts from the byte after itself and includes a 4-byte CRC, which is
        // left out here. With len 13 the entries run from off + 8 to off + 12, which is one
        // program. Program 0 names the network PID, not a PMT.
        for (int j = off + 8; j + 4 <= off + 3 + len - 4 && j + 4 <= static_cast<int>(kTs); j += 4) {
            unsigned program = (p[j] << 8) | p[j + 1];
            if (program != 0)
                pids.insert(((p[j + 2] & 0x1f) << 8) | p[j + 3]);
        }
    }
    return pids;
}

}  // namespace

UdpTsPeer::UdpTsPeer(const std::string &ts_file, UdpTsOptions options) : options_(std::move(options))
{
    if (!detail::is_loopback_address(options_.host) || options_.host.find(':') != std::string::npos)
        throw std::runtime_error("UdpTsPeer sends to IPv4 loopback addresses only, not " + options_.host);
    if (options_.port == 0 || options_.packets_per_datagram == 0)
        throw std::runtime_error("UdpTsPeer needs a port and at least one packet per datagram");
    std::string bytes = detail::read_file(ts_file);
    size_t first = bytes.find('\x47');
    if (first == std::string::npos)
        throw std::runtime_error("no TS packets in " + ts_file);
    // Bytes before the first 0x47 are skipped and an incomplete packet at the end is dropped.
    for (size_t i = first; i + kTs <= bytes.size(); i += kTs) {
        if (static_cast<uint8_t>(bytes[i]) != 0x47)
            throw std::runtime_error("TS sync lost in " + ts_file);
        data_.insert(data_.end(), bytes.begin() + i, bytes.begin() + i + kTs);
    }
    if (data_.empty())
        throw std::runtime_error("no TS packets in " + ts_file);
    // This may throw, so it runs before there is a socket to close.
    schedule();

    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(options_.port);
    inet_pton(AF_INET, options_.host.c_str(), &to.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
        ::close(fd_);
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    thread_ = std::thread([this] { run(); });
}

UdpTsPeer::~UdpTsPeer()
{
    stop();
    if (fd_ >= 0)
        ::close(fd_);
}

void UdpTsPeer::stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

bool UdpTsPeer::wait(std::chrono::milliseconds bound)
{
    auto end = std::chrono::steady_clock::now() + bound;
    while (!finished_ && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // True also after stop has ended the thread early, so it does not prove that the whole file
    // was sent.
    return finished_;
}

// Send time of each datagram: by byte rate, or interpolated between the
// PCRs of the PCR PID (the first PID that carries one).
void UdpTsPeer::schedule()
{
    size_t packets = data_.size() / kTs, per = options_.packets_per_datagram;
    size_t datagrams = (packets + per - 1) / per;
    send_time_.resize(datagrams);
    if (options_.byte_rate > 0) {
        // With 7 packets per datagram and 131600 bytes per second, 1316 bytes take 0.01 s, so
        // datagrams leave 10 ms apart.
        for (size_t i = 0; i < datagrams; i++)
            send_time_[i] = static_cast<double>(i * per * kTs) / static_cast<double>(options_.byte_rate);
        loop_seconds_ = static_cast<double>(data_.size()) / static_cast<double>(options_.byte_rate);
        return;
    }
    std::vector<std::pair<size_t, int64_t>> anchors;  // packet index, PCR
    int pcr_pid = -1;
    for (size_t i = 0; i < packets; i++) {
        const uint8_t *p = &data_[i * kTs];
        if (!has_pcr(p))
            continue;
        int pid = static_cast<int>(pid_of(p));
        if (pcr_pid < 0)
            pcr_pid = pid;
        // A PCR that repeats or goes back is left out, so the anchors rise strictly and send times
        // cannot run backwards.
        if (pid == pcr_pid && (anchors.empty() || read_pcr(p) > anchors.back().second))
            anchors.emplace_back(i, read_pcr(p));
    }
    if (anchors.size() < 2)
        throw std::runtime_error("TS file has too few PCRs to pace by; give a byte rate");
    pcr_span_ = anchors.back().second - anchors.front().second;
    // Interpolates linearly between the anchors around idx. With anchors at packet 10 (PCR 0) and
    // packet 20 (PCR 2700000), packet 15 is due at 0.05 s. Past the last anchor the last slope
    // goes on, so packet 30 gets 0.2 s; packets before the first anchor are clamped to 0.
    auto time_of_packet = [&](double idx) {
        auto a = anchors.front(), b = anchors[1];
        for (size_t k = 1; k < anchors.size(); k++) {
            a = anchors[k - 1];
            b = anchors[k];
            if (idx <= static_cast<double>(b.first))
                break;
        }
        double slope = static_cast<double>(b.second - a.second) / static_cast<double>(b.first - a.first);
        double pcr = static_cast<double>(a.second) + (idx - static_cast<double>(a.first)) * slope;
        return std::max(0.0, (pcr - static_cast<double>(anchors.front().second)) / kPcrHz);
    };
    for (size_t i = 0; i < datagrams; i++)
        send_time_[i] = time_of_packet(static_cast<double>(i * per));
    // The time of the packet just past the end, so the next pass starts where this one's last
    // packet ends.
    loop_seconds_ = time_of_packet(static_cast<double>(packets));
}

void UdpTsPeer::run()
{
    using namespace std::chrono;
    const auto t0 = steady_clock::now();
    const auto end = t0 + options_.max_duration;
    const size_t per = options_.packets_per_datagram;
    const std::set<unsigned> psi = psi_pids(data_);
    std::map<unsigned, uint8_t> next_cc;  // per PID, continued across loops
    std::vector<uint8_t> buf;
    const uint64_t loop90 = static_cast<uint64_t>(loop_seconds_ * 90000.0 + 0.5);
    for (uint64_t loop = 0; !stop_; loop++) {
        // Counted from t0 rather than from the previous pass, so late wake-ups do not add up.
        const auto loop_start = t0 + duration_cast<steady_clock::duration>(duration<double>(loop * loop_seconds_));
        for (size_t d = 0; d < send_time_.size() && !stop_; d++) {
            auto due = loop_start + duration_cast<steady_clock::duration>(duration<double>(send_time_[d]));
            if (due >= end)
                goto done;
            while (!stop_ && steady_clock::now() < due)
                std::this_thread::sleep_for(std::min<steady_clock::duration>(due - steady_clock::now(), milliseconds(20)));
            if (stop_)
                break;
            size_t from = d * per * kTs, to = std::min(data_.size(), from + per * kTs);
            // Working on a copy keeps data_ as loaded, which is why the shift below is the full
            // loop * loop90 and not one step.
            buf.assign(data_.begin() + static_cast<long>(from), data_.begin() + static_cast<long>(to));
            for (size_t i = 0; i < buf.size(); i += kTs) {
                uint8_t *p = &buf[i];
                if (loop > 0)
                    shift_packet(p, loop * loop90, psi);
                unsigned pid = pid_of(p);
                if (pid == 0x1fff || !(p[3] & 0x10))
                    continue;  // the counter only steps with a payload
                auto it = next_cc.find(pid);
                // A PID starts with the counter found in the file and then steps by one modulo 16.
                // If its ten packets run from 0 to 9, the second pass goes on at 10.
                if (it == next_cc.end())
                    it = next_cc.emplace(pid, p[3] & 0x0f).first;
                p[3] = static_cast<uint8_t>((p[3] & 0xf0) | it->second);
                it->second = (it->second + 1) & 0x0f;
            }
            // Nobody listening yet is not an error for a datagram source.
            (void)::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
            datagrams_++;
        }
        loops_ = loop + 1;
        if (!options_.loop)
            break;
    }
done:
    finished_ = true;
}

}  // namespace morvu::peers
