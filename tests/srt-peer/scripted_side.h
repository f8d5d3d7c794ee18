// The other end of the independent SRT peer played by the test itself: a
// plain UDP socket on 127.0.0.1 that sends and reads whole packets, and
// builders for the handshakes it sends.
#ifndef MORVU_TESTS_SRT_PEER_SCRIPTED_SIDE_H
#define MORVU_TESTS_SRT_PEER_SCRIPTED_SIDE_H

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "srt_peer.hpp"

namespace scripted
{
namespace wire = morvu::peers::srtwire;
using morvu::peers::SrtPeer;
using morvu::peers::SrtPeerOptions;

inline uint64_t nowUs() { return SrtPeer::now_us(); }

// Whether the peer's connect fails within `ms`.
inline bool waitFailed(const SrtPeer& p, int ms)
{
    const uint64_t end = nowUs() + uint64_t(ms) * 1000;
    while (!p.failed() && nowUs() < end)
        usleep(2000);
    return p.failed();
}

struct Received
{
    wire::Packet pkt;
    size_t bytes = 0;
    uint64_t at_us = 0;
};

class Side
{
public:
    explicit Side(uint16_t port = 0)
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        int big = 8 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("scripted side: cannot bind");
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Side() { close(fd_); }
    Side(const Side&) = delete;
    Side& operator=(const Side&) = delete;

    uint16_t port() const { return port_; }

    void send(const wire::Packet& p, uint16_t to) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const auto b = p.bytes();
        sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    // The next packet within `ms`; false when none came.
    bool recv(Received& r, int ms) const
    {
        const uint64_t end = nowUs() + uint64_t(ms) * 1000;
        std::vector<uint8_t> buf(65536);
        for (;;)
        {
            const int64_t left = int64_t(end) - int64_t(nowUs());
            if (left < 0)
                return false;
            pollfd pf{fd_, POLLIN, 0};
            if (poll(&pf, 1, int(left / 1000) + 1) <= 0)
                continue;
            const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n < 0 || !wire::Packet::parse(buf.data(), size_t(n), r.pkt))
                continue;
            r.bytes = size_t(n);
            r.at_us = nowUs();
            return true;
        }
    }

    // The next handshake within `ms` (other packets are skipped).
    bool recvHandshake(Received& r, int ms) const
    {
        const uint64_t end = nowUs() + uint64_t(ms) * 1000;
        while (nowUs() < end)
            if (recv(r, int((end - nowUs()) / 1000) + 1) && r.pkt.control() && r.pkt.type() == wire::kHandshake)
                return true;
        return false;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A version-5 handshake from socket `id`: the record, then an HSREQ and,
// when given, a FILTER block. `ext` false: the extension flags stay 0
// (the blocks still follow when `blocks` is true).
inline wire::Packet handshake(int32_t reqType, int32_t id, int32_t isn, int32_t cookie, uint32_t dest,
                              bool ext = true, const std::string& filter = "", bool blocks = true,
                              uint32_t version = 0x010401, int rcvLatency = 150, int sndLatency = 0)
{
    wire::Record r;
    r.version = 5;
    r.type = ext ? (wire::kExtHsReq | (filter.empty() ? 0 : wire::kExtConfig)) : 0;
    r.isn = isn;
    r.mss = 1500;
    r.flow_window = 8192;
    r.req_type = reqType;
    r.socket_id = id;
    r.cookie = cookie;
    r.peer_ip[0] = htonl(INADDR_LOOPBACK);
    wire::Packet p = wire::Packet::ctrl(wire::kHandshake, 0, 1000, dest);
    r.store(p.words);
    p.words.resize(wire::kRecordWords);
    if (blocks)
    {
        wire::append_block(p.words, wire::kCmdHsReq,
                           wire::hs_content(version, wire::kAllLiveFlags, rcvLatency, sndLatency));
        if (!filter.empty())
            wire::append_block(p.words, wire::kCmdFilter, wire::pack_text(filter));
    }
    return p;
}

inline wire::Record record(const wire::Packet& p)
{
    wire::Record r;
    r.load(p.words);
    return r;
}

// The text of the first block `cmd`; `found` tells whether there was one.
inline std::string blockText(const wire::Packet& p, int cmd, bool* found = nullptr)
{
    for (const auto& b : wire::blocks(p.words))
        if (b.cmd == cmd)
        {
            if (found)
                *found = true;
            return wire::unpack_text(b.content.data(), b.content.size());
        }
    if (found)
        *found = false;
    return "";
}

inline bool hasBlock(const wire::Packet& p, int cmd)
{
    bool f = false;
    blockText(p, cmd, &f);
    return f;
}

}  // namespace scripted

#endif
