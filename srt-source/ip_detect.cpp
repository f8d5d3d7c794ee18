// Server address selection by ping: ICMP echo or SRT probe per host and
// round, scores, sort, and the process-wide table of the last detection.
#include "srt-source/ip_detect.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <android/log.h>

#include <atomic>

#include "srtcore/srt.h"

// Measures how quickly candidate servers answer and keeps the ranking for the whole process.
// needDetectIp decides whether a run is due and reserves it; startDetectIp probes each host
// through ping or srtProbe, computes scores, sorts them and publishes the list in g_table.
// getBestIp, getIpByIndex and getIpNum read that list, and setBestIp changes its first entry. The
// lock is held for short table accesses and not while probing, so the previous list stays readable
// during a run.
#define TAG "VEZARAZA"
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TAG, __VA_ARGS__)
#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, TAG, __VA_ARGS__)

namespace
{

// Longest wait for one ICMP reply. Twenty silent hosts therefore cost about 40 seconds per round.
constexpr int kReplyWaitMs = 2000;
constexpr int kRcvBufBytes = 51200;
constexpr int kReplyBufBytes = 4096;
// Type, code, checksum, identifier, sequence and the 16 bytes of send time
// the request carries: what a reply must hold.
constexpr int kReplyMinBytes = 24;

struct IpQualityTable
{
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<int> count{0};                 // written under the lock
    IpQualityRecord records[IP_DETECT_MAX_HOSTS] = {};
    bool detected = false;                     // a detection or reservation happened
    int64_t last_detection = 0;                // monotonic s
    std::atomic<int64_t> detect_version{0};
    int64_t redetect_interval = 600;           // s
    // False from the moment startDetectIp accepts a list until it has stored the result;
    // needDetectIp answers false meanwhile.
    bool idle = true;
};

IpQualityTable g_table;

// The text handed out by getBestIp / getIpByIndex, per calling thread.
thread_local char t_copy[IP_DETECT_HOST_SIZE];

// The monotonic clock keeps a change of the system time from making the re-detect interval look
// elapsed or stretched.
int64_t monotonicSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec);
}

void monotonicNow(timeval *tv)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

// Unfilled table records are zeroed and would pass this test too, so callers compare the index
// with count first.
bool hasResult(const IpQualityRecord &r)
{
    // Under 1 ms (every loopback or LAN server) scores 0: still a result.
    return r.score >= 0;
}

// Must run with the table lock held. The copy lets the caller go on reading after the lock is
// released and a new detection overwrites the record.
const char *copyHost(const IpQualityRecord &r)
{
    memcpy(t_copy, r.host, sizeof t_copy);
    t_copy[sizeof t_copy - 1] = '\0';
    return t_copy;
}

void sleepMicros(int us)
{
    if (us <= 0)
        return;
    // 1500000 us becomes 1 s and 500000000 ns. An interrupted nanosleep writes the remaining time
    // back into ts, so the loop continues the wait instead of restarting it.
    timespec ts{us / 1000000, long(us % 1000000) * 1000};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {
    }
}

// Mode 1: the SRT probe to the first address of host:port.
int srtProbe(const char *host, int port)
{
    addrinfo hints{};
    // An IPv6 address is acceptable here, whereas resolveV4 is limited to IPv4 because ping opens
    // an IPv4 socket.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    addrinfo *ai = nullptr;
    if (getaddrinfo(host, service, &hints, &ai) != 0 || !ai)
        return -1;
    // ai_addr points into the lookup result, so the list can be freed only after the probe.
    const int ms = srt_ping(ai->ai_addr, int(ai->ai_addrlen));
    freeaddrinfo(ai);
    return ms;
}

// The host's IPv4 address: dotted text, else the first lookup answer.
bool resolveV4(const char *host, in_addr *out)
{
    if (inet_pton(AF_INET, host, out) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *ai = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &ai) != 0 || !ai)
        return false;
    *out = reinterpret_cast<const sockaddr_in *>(ai->ai_addr)->sin_addr;
    freeaddrinfo(ai);
    return true;
}

// Closes the socket on each of ping's return paths.
struct FdCloser
{
    int fd;
    ~FdCloser()
    {
        if (fd >= 0)
            close(fd);
    }
};

}  // namespace

extern "C" {

// Sums 16-bit words in host byte order; the result is stored in host order as well, which suits
// this checksum on either endianness. Words are fetched with memcpy, so the buffer needs no
// alignment.
unsigned short cal_chksum(const unsigned short *addr, int len)
{
    uint32_t sum = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(addr);
    int left = len;
    while (left > 1)
    {
        uint16_t w;
        memcpy(&w, p, 2);
        sum += w;
        p += 2;
        left -= 2;
    }
    if (left == 1)
    {
        uint16_t w = 0;
        memcpy(&w, p, 1);
        sum += w;
    }
    // Folds the carries back into 16 bits. A sum of 0x2ffff becomes 0x10001, the second step adds
    // its carry to give 0x10002, and the inverted low half is 0xfffd.
    sum = (sum >> 16) + (sum & 0xffff);
    sum += sum >> 16;
    return static_cast<unsigned short>(~sum);
}

// Borrows one second when the microseconds go negative: 5.1 s minus 3.9 s starts as 2 s and
// -800000 us and ends as 1 s and 200000 us. Both differences are computed before out is written,
// so out may be one of the operands.
void tv_sub(struct timeval *out, const struct timeval *a, const struct timeval *b)
{
    long sec = long(a->tv_sec - b->tv_sec);
    long usec = long(a->tv_usec - b->tv_usec);
    if (usec < 0)
    {
        --sec;
        usec += 1000000;
    }
    out->tv_sec = sec;
    out->tv_usec = usec;
}

// The packet buffer must hold IP_DETECT_ICMP_PACKET_SIZE bytes. The sequence is truncated to 16
// bits and written in host order, and unpack reads it back the same way.
void pack(unsigned char *packet, int sequence, struct timeval *sent)
{
    memset(packet, 0, IP_DETECT_ICMP_PACKET_SIZE);
    packet[0] = 8;   // echo request
    packet[1] = 0;
    const uint16_t id = uint16_t(getpid() & 0xffff);
    const uint16_t seq = uint16_t(sequence);
    memcpy(packet + 4, &id, 2);
    memcpy(packet + 6, &seq, 2);
    timeval wall;
    gettimeofday(&wall, nullptr);
    const int64_t s = int64_t(wall.tv_sec), us = int64_t(wall.tv_usec);
    memcpy(packet + 8, &s, 8);
    memcpy(packet + 16, &us, 8);
    // The checksum covers the whole packet with its own field still zero, so it has to come after
    // all other fields are filled in.
    const unsigned short sum = cal_chksum(reinterpret_cast<const unsigned short *>(packet), IP_DETECT_ICMP_PACKET_SIZE);
    memcpy(packet + 2, &sum, 2);
    // Taken last, so building the packet does not count towards the round trip. This is monotonic
    // time, unlike the wall time inside the packet.
    if (sent)
        monotonicNow(sent);
}

int unpack(const unsigned char *buf, int length, int sequence, const struct timeval *sent)
{
    timeval now;
    monotonicNow(&now);
    if (!buf || length < 1)
    {
        LOGE("DetectIp error ICMP packet's length is less than 8\n");
        return -1;
    }
    // The low four bits of an IPv4 header's first byte give its length in 32-bit words: 0x45 skips
    // 20 bytes. A bare echo reply starts with type 0, so nothing is skipped.
    const int skip = (buf[0] & 0x0f) * 4;
    const int left = length - skip;
    if (left < 8)
    {
        LOGE("DetectIp error ICMP packet's length is less than 8\n");
        return -1;
    }
    if (left < kReplyMinBytes)
    {
        LOGE("DetectIp error ICMP packet's length is less than %d\n", kReplyMinBytes);
        return -1;
    }
    const unsigned char *icmp = buf + skip;
    uint16_t seq;
    memcpy(&seq, icmp + 6, 2);
    // Type 0 is an echo reply. The sequence is compared after the same 16-bit truncation that pack
    // applied.
    if (icmp[0] != 0 || seq != uint16_t(sequence) || !sent)
    {
        __android_log_print(ANDROID_LOG_DEBUG, TAG, "DetectIp error receive data not match %d %d\n", sequence,
                            int(seq));
        return -1;
    }
    // The time the reply carries comes from the datagram; the round trip
    // is measured against what this side recorded when it sent.
    timeval d;
    tv_sub(&d, &now, sent);
    if (d.tv_sec < 0)
        return -1;
    // Fractions of a millisecond are dropped, so a reply after 900 us yields 0, which is still a
    // success.
    return int(d.tv_sec * 1000 + d.tv_usec / 1000);
}

int ping(const char *host, int index)
{
    // A datagram ICMP socket works without raw-socket privileges where the system permits it. On
    // Linux the kernel sets the echo identifier itself; unpack checks the sequence and not the
    // identifier.
    FdCloser sock{socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP)};
    if (sock.fd < 0)
    {
        LOGE("DetectIp error socket create error\n");
        return -1;
    }
    const int rcvbuf = kRcvBufBytes;
    setsockopt(sock.fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = 0;
    if (!host || !resolveV4(host, &to.sin_addr))
    {
        LOGE("DetectIp error gethostbyname %s", host ? host : "(null)");
        return -1;
    }
    unsigned char packet[IP_DETECT_ICMP_PACKET_SIZE];
    timeval sent;
    // The same index + 1 must be given to unpack below, or the reply is rejected as not matching.
    pack(packet, index + 1, &sent);
    if (sendto(sock.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
    {
        LOGE("DetectIp error sendto error \n");
        return -1;
    }
    pollfd pfd{sock.fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, kReplyWaitMs);
    // Zero is a timeout and a negative value an error; both count as a lost probe.
    if (ready <= 0)
    {
        LOGE("DetectIp error select error %d\n", ready);
        return -1;
    }
    unsigned char reply[kReplyBufBytes];
    // One datagram is read per call. If it does not match, the probe fails without waiting for
    // another.
    const ssize_t got = recvfrom(sock.fd, reply, sizeof reply, 0, nullptr, nullptr);
    if (got < 0)
    {
        LOGE("DetectIp error recvfrom error\n");
        return -1;
    }
    return unpack(reply, int(got), index + 1, &sent);
}

// Exchange sort, quadratic but short for the at most 20 records startDetectIp passes. A -1 in
// position i swaps with whatever follows, which drives unanswered hosts to the end: -1, 30, 12
// becomes 30, -1, 12, then 12, -1, 30, and finally 12, 30, -1.
void sortIpQuality(IpQualityRecord *records, int n)
{
    for (int i = 0; i + 1 < n; ++i)
    {
        for (int k = i + 1; k < n; ++k)
        {
            if (records[i].score == -1 || (records[k].score != -1 && records[k].score < records[i].score))
            {
                const IpQualityRecord t = records[i];
                records[i] = records[k];
                records[k] = t;
            }
        }
    }
}

int startDetectIp(IpQualityRecord *records, int n, int interval_us, int rounds, int redetect_s, int version,
                  int mode, int port)
{
    LOGE("startDetectIp start\n");
    const int rc = pthread_mutex_trylock(&g_table.lock);
    if (rc != 0)
    {
        LOGE("startDetectIp error %d\n", rc);
        return -1;
    }
    if (!records || n < 0)
        n = 0;
    if (n > IP_DETECT_MAX_HOSTS)
        n = IP_DETECT_MAX_HOSTS;
    if (n == 0)
    {
        const int stored = g_table.count.load();
        if (stored == 0 || !records)
        {
            LOGE("DetectIp is empty\n");
            pthread_mutex_unlock(&g_table.lock);
            return 0;
        }
        // The caller's array must have room for all stored records here, up to
        // IP_DETECT_MAX_HOSTS, although it passed a count of 0.
        for (int i = 0; i < stored; ++i)
        {
            memset(&records[i], 0, sizeof records[i]);
            memcpy(records[i].host, g_table.records[i].host, IP_DETECT_HOST_SIZE);
        }
        n = stored;
    }
    g_table.detect_version = version;
    g_table.redetect_interval = redetect_s;
    // Set before the lock is released, so needDetectIp cannot report a new run as due while the
    // probes below work without the lock.
    g_table.idle = false;
    pthread_mutex_unlock(&g_table.lock);

    for (int i = 0; i < n; ++i)
    {
        // Forces a terminator, since the probes treat host as a C string; a name filling the field
        // loses its last character.
        records[i].host[IP_DETECT_HOST_SIZE - 1] = '\0';
        records[i].score = 0;
        records[i].sent = 0;
        records[i].replies = 0;
        records[i].rtt_sum_ms = 0;
    }
    for (int round = 0; round < rounds; ++round)
    {
        for (int j = 0; j < n; ++j)
        {
            records[j].sent++;
            const int ms = mode == 1 ? srtProbe(records[j].host, port) : ping(records[j].host, j);
            // A round trip of 0 ms counts as a reply; just -1 is a loss.
            if (ms != -1)
            {
                records[j].rtt_sum_ms += ms;
                records[j].replies++;
            }
            sleepMicros(interval_us);
        }
    }
    for (int j = 0; j < n; ++j)
    {
        IpQualityRecord &r = records[j];
        // Also covers rounds of 0 or less, where nothing was sent, and so keeps both divisions
        // below from dividing by zero.
        if (r.replies == 0)
        {
            r.score = -1;
            continue;
        }
        // The average over replies is raised by the loss percentage. With 4 sent, 3 replies and
        // 240 ms in total, the average is 80, the loss 25 and the score 80 * 125 / 100 = 100.
        const int average = r.rtt_sum_ms / r.replies;
        const int loss = (r.sent - r.replies) * 100 / r.sent;
        r.score = average * (loss + 100) / 100;
    }
    sortIpQuality(records, n);

    pthread_mutex_lock(&g_table.lock);
    // n is at most 20 here, so the copy fits. Older records beyond n stay in the array, but the
    // new count hides them from readers.
    memcpy(g_table.records, records, sizeof(IpQualityRecord) * size_t(n));
    g_table.count = n;
    g_table.idle = true;
    g_table.detected = true;
    g_table.last_detection = monotonicSeconds();
    pthread_mutex_unlock(&g_table.lock);
    return n;
}

// The list is sorted, so record 0 is the best; if it has no result, neither a later record nor a
// wait for the lock is tried. Null can therefore also mean that the table was busy.
const char *getBestIp(void)
{
    if (pthread_mutex_trylock(&g_table.lock) != 0)
        return nullptr;
    const char *out = nullptr;
    if (g_table.count.load() > 0 && hasResult(g_table.records[0]))
        out = copyHost(g_table.records[0]);
    pthread_mutex_unlock(&g_table.lock);
    return out;
}

const char *getIpByIndex(int index)
{
    if (index < 0 || index >= IP_DETECT_MAX_HOSTS)
        return nullptr;
    if (pthread_mutex_trylock(&g_table.lock) != 0)
        return nullptr;
    const char *out = nullptr;
    if (index < g_table.count.load() && hasResult(g_table.records[index]))
        out = copyHost(g_table.records[index]);
    pthread_mutex_unlock(&g_table.lock);
    return out;
}

// Counts unanswered hosts too, so getIpByIndex may return null for an index below this number.
int getIpNum(void)
{
    const int n = g_table.count.load();
    return n < IP_DETECT_MAX_HOSTS ? n : IP_DETECT_MAX_HOSTS;
}

int setBestIp(const char *ip)
{
    // The limit leaves room for the terminator in the fixed host field, and is checked before the
    // lock is taken.
    if (ip && strlen(ip) >= IP_DETECT_HOST_SIZE)
        return EINVAL;
    const int rc = pthread_mutex_trylock(&g_table.lock);
    if (rc != 0)
        return rc;
    if (!ip)
    {
        // The records are not sorted again: getBestIp now returns null, while getIpByIndex can
        // still deliver later entries.
        g_table.records[0].score = -1;
        g_table.detect_version = 0;
    }
    else if (g_table.count.load() > 0 && hasResult(g_table.records[0]))
    {
        // Just the host text changes; the score and counters of the replaced record remain.
        // Without an answered first record the text is not stored, and the result is still 0.
        memset(g_table.records[0].host, 0, IP_DETECT_HOST_SIZE);
        memcpy(g_table.records[0].host, ip, strlen(ip));
    }
    pthread_mutex_unlock(&g_table.lock);
    return 0;
}

bool needDetectIp(bool force)
{
    if (pthread_mutex_trylock(&g_table.lock) != 0)
        return false;
    bool answer = false;
    if (g_table.idle)
    {
        const int64_t now = monotonicSeconds();
        // With the last detection at 1000 s and an interval of 600, 1600 s is still too early and
        // 1601 s is due. force skips the interval but not the idle test around it.
        if (!g_table.detected || force || now - g_table.last_detection > g_table.redetect_interval)
        {
            // Reserves the run: a second caller asking before startDetectIp begins gets false,
            // unless it forces or the interval has passed. If no detection follows, the next
            // unforced true comes after a full interval.
            g_table.detected = true;
            g_table.last_detection = now;
            answer = true;
        }
    }
    pthread_mutex_unlock(&g_table.lock);
    return answer;
}

int64_t getDetectVer(void)
{
    return g_table.detect_version.load();
}

// Needs no lock because the version is atomic; the next accepted startDetectIp overwrites it.
void setDetectVer(int64_t version)
{
    g_table.detect_version = version;
}

}  // extern "C"
