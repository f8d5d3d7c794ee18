#include "srtcore/channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>

namespace
{

const size_t kHeaderSize = 16;
const uint32_t kControlBit = 0x80000000u;
// The length a packet carries when nothing was read into it.
const size_t kNoLength = size_t(-1);

// Swaps every whole 32-bit word of a buffer between host and network order
// (the same operation both ways). The buffer need not be aligned.
void swapWords(char* data, size_t len)
{
    if (!data)
        return;
    const size_t words = len / 4;
    for (size_t i = 0; i < words; ++i)
    {
        uint32_t w;
        memcpy(&w, data + 4 * i, 4);
        w = htonl(w);
        memcpy(data + 4 * i, &w, 4);
    }
}

void swapHeader(uint32_t* header)
{
    for (int i = 0; i < 4; ++i)
        header[i] = htonl(header[i]);
}

int addrSizeOf(int family)
{
    return family == AF_INET ? int(sizeof(sockaddr_in)) : int(sizeof(sockaddr_in6));
}

// Binds `sock` to any local address of `family` with an ephemeral port.
// Returns 0, or -1 with errno set; `bound`/`boundlen` receive the address.
int bindPassive(int sock, int family, sockaddr* bound, socklen_t* boundlen)
{
    addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;

    addrinfo* res = nullptr;
    const int gai = ::getaddrinfo(nullptr, "0", &hints, &res);
    if (gai != 0 || !res)
    {
        if (gai != EAI_SYSTEM)
            errno = EINVAL;
        if (res)
            ::freeaddrinfo(res);
        return -1;
    }

    int result = ::bind(sock, res->ai_addr, res->ai_addrlen);
    const int saved = errno;
    if (result == 0 && bound && boundlen)
    {
        socklen_t n = res->ai_addrlen;
        if (n > *boundlen)
            n = *boundlen;
        memcpy(bound, res->ai_addr, n);
        *boundlen = n;
    }
    ::freeaddrinfo(res);
    errno = saved;
    return result;
}

// Closes a descriptor on every way out of a scope.
class SocketCloser
{
public:
    explicit SocketCloser(int fd) : m_fd(fd) {}
    ~SocketCloser()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;

private:
    int m_fd;
};

} // namespace

CChannel::CChannel() : CChannel(AF_INET) {}

CChannel::CChannel(int version)
    : m_iIPversion(version)
    , m_iSockAddrSize(addrSizeOf(version))
    , m_iSocket(-1)
    , m_iIpTTL(-1)
    , m_iIpToS(-1)
    , m_iSndBufSize(65536)
    , m_iRcvBufSize(65536)
    , m_BindAddrLen(0)
{
    memset(&m_BindAddr, 0, sizeof m_BindAddr);
    m_BindAddr.sin6_family = sa_family_t(version);
    if (version == AF_INET)
        m_BindAddrLen = sizeof(sockaddr_in);
    else if (version == AF_INET6)
        m_BindAddrLen = sizeof(sockaddr_in6);
}

CChannel::~CChannel() {}

void CChannel::open(const sockaddr* addr)
{
    m_iSocket = ::socket(m_iIPversion, SOCK_DGRAM, 0);
    if (m_iSocket < 0)
        throw CUDTException(MJ_SETUP, MN_NONE, errno);

    if (addr)
    {
        // Port 0 lets the system choose. Set before that bind, the reuse
        // options would let it choose a port that another socket already
        // holds with them (the datagrams then split between the two): they
        // are set once the port is the socket's own.
        const bool anyPort = reinterpret_cast<const sockaddr_in*>(addr)->sin_port == 0;   // same place in v6
        const int yes = 1;
        if (!anyPort)
        {
            (void)::setsockopt(m_iSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            (void)::setsockopt(m_iSocket, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        }

        if (::bind(m_iSocket, addr, socklen_t(m_iSockAddrSize)) != 0)
            throw CUDTException(MJ_SETUP, MN_NORES, errno);
        if (anyPort)
        {
            (void)::setsockopt(m_iSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            (void)::setsockopt(m_iSocket, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        }

        memset(&m_BindAddr, 0, sizeof m_BindAddr);
        memcpy(&m_BindAddr, addr, size_t(m_iSockAddrSize));
        m_BindAddrLen = socklen_t(m_iSockAddrSize);
    }
    else
    {
        socklen_t len = sizeof m_BindAddr;
        if (bindPassive(m_iSocket, m_iIPversion, reinterpret_cast<sockaddr*>(&m_BindAddr), &len) != 0)
            throw CUDTException(MJ_SETUP, MN_NORES, errno);
        m_BindAddrLen = len;
    }

    setUDPSockOpt();
}

void CChannel::attach(int udpsock)
{
    m_iSocket = udpsock;
    setUDPSockOpt();
}

void CChannel::setUDPSockOpt()
{
    if (::setsockopt(m_iSocket, SOL_SOCKET, SO_RCVBUF, &m_iRcvBufSize, sizeof m_iRcvBufSize) != 0
        || ::setsockopt(m_iSocket, SOL_SOCKET, SO_SNDBUF, &m_iSndBufSize, sizeof m_iSndBufSize) != 0)
        throw CUDTException(MJ_SETUP, MN_NORES, errno);

    if (m_iIpTTL != -1)
    {
        const int ttl = m_iIpTTL;
        const int r = m_iIPversion == AF_INET
            ? ::setsockopt(m_iSocket, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl)
            : ::setsockopt(m_iSocket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
        if (r != 0)
            throw CUDTException(MJ_SETUP, MN_NORES, errno);
    }

    if (m_iIpToS != -1)
    {
        const int tos = m_iIpToS;
        const int r = m_iIPversion == AF_INET
            ? ::setsockopt(m_iSocket, IPPROTO_IP, IP_TOS, &tos, sizeof tos)
            : ::setsockopt(m_iSocket, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
        if (r != 0)
            throw CUDTException(MJ_SETUP, MN_NORES, errno);
    }

    // A receive returns "again" after 100 us of silence, so the reader can
    // run its timers.
    timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = 100;
    if (::setsockopt(m_iSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        throw CUDTException(MJ_SETUP, MN_NORES, errno);
}

void CChannel::close()
{
    if (m_iSocket >= 0)
    {
        ::close(m_iSocket);
        m_iSocket = -1;
    }
}

void CChannel::shutdownRead()
{
    // On an unbound-peer UDP socket this answers ENOTCONN, yet marks the
    // socket shut for reading and wakes its waiting reader.
    if (m_iSocket >= 0)
        (void)::shutdown(m_iSocket, SHUT_RD);
}

void CChannel::setSndBufSize(int size) { m_iSndBufSize = size; }
void CChannel::setRcvBufSize(int size) { m_iRcvBufSize = size; }
void CChannel::setIpTTL(int ttl) { m_iIpTTL = ttl; }
void CChannel::setIpToS(int tos) { m_iIpToS = tos; }

int CChannel::getSndBufSize()
{
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(m_iSocket, SOL_SOCKET, SO_SNDBUF, &value, &len) != 0)
        return -1;
    m_iSndBufSize = value;
    return value;
}

int CChannel::getRcvBufSize()
{
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(m_iSocket, SOL_SOCKET, SO_RCVBUF, &value, &len) != 0)
        return -1;
    m_iRcvBufSize = value;
    return value;
}

int CChannel::getIpTTL() const
{
    int value = 0;
    socklen_t len = sizeof value;
    const int r = m_iIPversion == AF_INET
        ? ::getsockopt(m_iSocket, IPPROTO_IP, IP_TTL, &value, &len)
        : ::getsockopt(m_iSocket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &value, &len);
    if (r != 0)
        return -1;
    m_iIpTTL = value;
    return value;
}

int CChannel::getIpToS() const
{
    int value = 0;
    socklen_t len = sizeof value;
    const int r = m_iIPversion == AF_INET
        ? ::getsockopt(m_iSocket, IPPROTO_IP, IP_TOS, &value, &len)
        : ::getsockopt(m_iSocket, IPPROTO_IPV6, IPV6_TCLASS, &value, &len);
    if (r != 0)
        return -1;
    m_iIpToS = value;
    return value;
}

int CChannel::ioctlQuery(int type) const
{
    int value = 0;
    if (::ioctl(m_iSocket, type, &value) == -1)
        return -1;
    return value;
}

int CChannel::sockoptQuery(int level, int option) const
{
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(m_iSocket, level, option, &value, &len) != 0)
        return -1;
    return value;
}

void CChannel::getSockAddr(sockaddr* addr) const
{
    socklen_t len = socklen_t(m_iSockAddrSize);
    ::getsockname(m_iSocket, addr, &len);
}

void CChannel::getPeerAddr(sockaddr* addr) const
{
    socklen_t len = socklen_t(m_iSockAddrSize);
    ::getpeername(m_iSocket, addr, &len);
}

int CChannel::sendto(const sockaddr* addr, CPacket& packet) const
{
    const size_t len = packet.getLength();
    char* payload = packet.m_pcData;
    // A packet marked "nothing read", or one claiming payload bytes it has
    // no buffer for, is not sent.
    if (len == kNoLength || (len > 0 && !payload))
        return -1;

    const bool control = (packet.m_nHeader[0] & kControlBit) != 0;
    if (control)
        swapWords(payload, len);
    swapHeader(packet.m_nHeader);

    msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_name = const_cast<sockaddr*>(addr);
    mh.msg_namelen = socklen_t(m_iSockAddrSize);
    mh.msg_iov = packet.getPacketVector();
    mh.msg_iovlen = 2;

    const ssize_t res = ::sendmsg(m_iSocket, &mh, 0);
    const int saved = errno;

    swapHeader(packet.m_nHeader);
    if (control)
        swapWords(payload, len);

    errno = saved;
    return res < 0 ? -1 : int(res);
}

EReadStatus CChannel::recvfrom(sockaddr* addr, CPacket& packet) const
{
    // The payload capacity is the length on entry. A packet that carries
    // the "nothing read" marker or has no buffer gets the header only.
    size_t capacity = packet.getLength();
    if (capacity == kNoLength || !packet.m_pcData)
        capacity = 0;

    iovec vec[2];
    vec[0].iov_base = packet.m_nHeader;
    vec[0].iov_len = kHeaderSize;
    vec[1].iov_base = packet.m_pcData;
    vec[1].iov_len = capacity;

    msghdr mh;
    memset(&mh, 0, sizeof mh);
    mh.msg_name = addr;
    mh.msg_namelen = addr ? socklen_t(m_iSockAddrSize) : 0;
    mh.msg_iov = vec;
    mh.msg_iovlen = 2;

    const ssize_t res = ::recvmsg(m_iSocket, &mh, 0);
    if (res == -1)
    {
        packet.setLength(kNoLength);
        const int err = errno;
        if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK || err == ECONNREFUSED)
            return RST_AGAIN;
        return RST_ERROR;
    }

    // Too short for a header, or truncated / otherwise flagged: skip it.
    if (size_t(res) < kHeaderSize || mh.msg_flags != 0)
    {
        packet.setLength(kNoLength);
        return RST_AGAIN;
    }

    const size_t len = size_t(res) - kHeaderSize;
    packet.setLength(len);
    swapHeader(packet.m_nHeader);
    if (packet.m_nHeader[0] & kControlBit)
        swapWords(packet.m_pcData, len);

    return RST_OK;
}

int CChannel::ping(const sockaddr* addr, int addrlen)
{
    // 16 or 28 bytes, and enough for the address's own family: an IPv6
    // address in 16 bytes would be read past its end.
    const bool lenOk = addrlen == int(sizeof(sockaddr_in)) || addrlen == int(sizeof(sockaddr_in6));
    if (!addr || !lenOk
        || !(addr->sa_family == AF_INET || (addr->sa_family == AF_INET6 && addrlen == int(sizeof(sockaddr_in6)))))
        throw CUDTException(MJ_NOTSUP, MN_INVAL, 0);

    const int family = addr->sa_family;
    const int sock = ::socket(family, SOCK_DGRAM, 0);
    if (sock < 0)
        throw CUDTException(MJ_SETUP, MN_NONE, errno);
    SocketCloser closer(sock);

    if (bindPassive(sock, family, nullptr, nullptr) != 0)
        throw CUDTException(MJ_SETUP, MN_NORES, errno);

    timeval tv;
    tv.tv_sec = 0;
    tv.tv_usec = long(PING_INTERVAL_US);
    if (::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
        throw CUDTException(MJ_SETUP, MN_NORES, errno);

    // Requests go out on a fixed schedule, one per interval, whatever
    // arrives in between: a datagram that is not a reply to one of our
    // requests only costs the time to read it.
    std::map<uint32_t, uint64_t> sent;
    const uint64_t start = CTimer::getTime();
    for (uint32_t counter = 0;; ++counter)
    {
        const uint64_t sendtime = CTimer::getTime();
        sent[counter] = sendtime;

        uint32_t request[4] = {0, htonl(counter), 0, htonl(PING_REQUEST_ID)};
        (void)::sendto(sock, request, sizeof request, 0, addr, socklen_t(addrlen));

        const uint64_t slotend = sendtime + PING_INTERVAL_US;
        uint64_t now = sendtime;
        for (;;)
        {
            now = CTimer::getTime();
            if (now >= slotend)
                break;

            pollfd pfd;
            pfd.fd = sock;
            pfd.events = POLLIN;
            pfd.revents = 0;
            const int waitms = int((slotend - now + 999) / 1000);
            const int ready = ::poll(&pfd, 1, waitms);
            if (ready <= 0)
                continue;

            uint32_t reply[4];
            sockaddr_in6 from;
            memset(&from, 0, sizeof from);
            socklen_t fromlen = sizeof from;
            const ssize_t got = ::recvfrom(sock, reply, sizeof reply, MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &fromlen);
            now = CTimer::getTime();
            if (got < ssize_t(sizeof reply))
                continue;
            if (from.sin6_family != family
                || !CIPAddress::ipcmp(reinterpret_cast<const sockaddr*>(&from), addr, family))
                continue;
            if (ntohl(reply[3]) != PING_REPLY_ID)
                continue;
            const std::map<uint32_t, uint64_t>::const_iterator it = sent.find(ntohl(reply[1]));
            if (it == sent.end())
                continue;
            return int((now - it->second) / 1000);
        }

        if (now - start > PING_TIMEOUT_US)
            throw CUDTException(MJ_AGAIN, MN_XMTIMEOUT, 0);
    }
}
