// CChannel against a plain UDP socket on loopback: bytes on the wire, byte
// order of header and control words, and the receive status table.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "loopback_addr.h"
#include "srtcore/channel.h"
#include "srtcore/common.h"
#include "srtcore/packet.h"

namespace
{

using chantest::addrLen;
using chantest::loopback;
using chantest::sa;

// Sets a CChannel against an ordinary UDP socket on the loopback interface and compares what one
// side sends with what the other receives. The fixture opens both ends for IPv4 and again for
// IPv6, and tests then build packets by hand, send them one way and check bytes, lengths and
// status on arrival. The channel's receive can report that nothing is there, so tests poll for a
// queued datagram before they read. Further tests cover binding, port choice, socket options and
// the errors thrown by open().
uint16_t portOf(const sockaddr_in6& a)
{
    return ntohs(a.sin6_port); // sin_port and sin6_port share the offset
}

// The casts come before the shifts because an unsigned char would otherwise become a signed int,
// and a first byte of 0x80 or more would overflow it when shifted by 24. Bytes 80 02 00 00 give
// 0x80020000 on any host.
uint32_t be32(const unsigned char* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The reverse of be32(): the highest byte goes first, whatever the byte order of the host.
void putBe32(unsigned char* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A plain UDP socket on loopback: the other end of the channel.
class PlainPeer
{
public:
    // A failure is recorded in m_ok and not thrown, so that the fixture can skip a family the
    // machine does not offer. errno is left for its message.
    explicit PlainPeer(int family) : m_family(family)
    {
        m_fd = ::socket(family, SOCK_DGRAM, 0);
        m_addr = loopback(family);
        if (m_fd < 0 || ::bind(m_fd, sa(m_addr), addrLen(family)) != 0)
        {
            m_ok = false;
            return;
        }
        // Reads the bound address back, so that m_addr holds the real port even if the system
        // chose it.
        socklen_t len = sizeof m_addr;
        ::getsockname(m_fd, sa(m_addr), &len);
        // Limits a receive to one second; a datagram that never comes then fails a test instead of
        // blocking the run.
        timeval tv = {1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        m_ok = true;
    }
    // Depends on m_fd and not on m_ok, because after a failed bind the socket exists and still has
    // to be closed.
    ~PlainPeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    bool ok() const { return m_ok; }
    sockaddr_in6& addr() { return m_addr; }

    // One datagram, or an empty vector after a second of silence.
    std::vector<unsigned char> receive(sockaddr_in6* from = nullptr)
    {
        // Larger than any UDP datagram can be, so nothing is cut off and the size reported is the
        // size sent.
        std::vector<unsigned char> buf(70000);
        sockaddr_in6 src;
        socklen_t len = sizeof src;
        const ssize_t n = ::recvfrom(m_fd, buf.data(), buf.size(), 0, sa(src), &len);
        if (n < 0)
            return {};
        // An empty datagram also ends up as an empty vector, so callers cannot tell it from
        // silence.
        buf.resize(size_t(n));
        if (from)
            *from = src;
        return buf;
    }

    bool sendTo(sockaddr_in6& to, const void* data, size_t len)
    {
        // The result is the byte count or -1; the length is cast to the signed type so that -1 is
        // not turned into a huge number by the comparison.
        return ::sendto(m_fd, data, len, 0, sa(to), addrLen(m_family)) == ssize_t(len);
    }

private:
    int m_family;
    int m_fd = -1;
    bool m_ok = false;
    // Used for both families: a sockaddr_in6 is large enough to hold an IPv4 address as well, and
    // family and port lie at the same offsets.
    sockaddr_in6 m_addr;
};

// The test parameter is the address family. Each test gets a fresh peer and a fresh channel, so a
// datagram left unread by one test cannot reach the next.
class ChannelTest : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        m_family = GetParam();
        m_peer.reset(new PlainPeer(m_family));
        // Skipping returns from SetUp at once and leaves m_channel null, which is why TearDown
        // tests it.
        if (!m_peer->ok())
            GTEST_SKIP() << "no loopback socket for family " << m_family << ": " << strerror(errno);
        m_channel.reset(new CChannel(m_family));
        sockaddr_in6 local = loopback(m_family);
        ASSERT_NO_THROW(m_channel->open(sa(local)));
        // Read after open(), when the port is known. Tests use m_local as the address the peer
        // sends to.
        m_channel->getSockAddr(sa(m_local));
        ASSERT_NE(0, portOf(m_local));
    }
    void TearDown() override
    {
        if (m_channel)
            m_channel->close();
    }

    // Receives into a packet with `capacity` payload bytes.
    EReadStatus receive(CPacket& pkt, std::vector<char>& buf, size_t capacity, sockaddr_in6* from = nullptr)
    {
        // Refilled on each call, so bytes from an earlier datagram cannot pass for new ones.
        buf.assign(capacity, '\x55');
        pkt.m_pcData = capacity ? buf.data() : nullptr;
        // The length has two roles: before the call it tells the channel how many payload bytes
        // fit, afterwards it holds how many arrived or the "nothing read" marker. It must be set
        // again before each receive.
        pkt.setLength(capacity);
        sockaddr_in6 src;
        memset(&src, 0, sizeof src);
        const EReadStatus st = m_channel->recvfrom(sa(src), pkt);
        if (from)
            *from = src;
        return st;
    }

    // Waits (up to a second) until a datagram is queued on the channel.
    bool waitReadable()
    {
        pollfd p = {m_channel->getSocket(), POLLIN, 0};
        // poll() returns 0 on a timeout and -1 on an error, and both count as not readable.
        return ::poll(&p, 1, 1000) == 1;
    }

    // Receives the next datagram once one is queued.
    EReadStatus receiveWait(CPacket& pkt, std::vector<char>& buf, size_t capacity, sockaddr_in6* from = nullptr)
    {
        // A timeout gives the same status as an empty channel, so tests that expect RST_OK fail
        // here without a read.
        if (!waitReadable())
            return RST_AGAIN;
        return receive(pkt, buf, capacity, from);
    }

    int m_family = AF_INET;
    std::unique_ptr<PlainPeer> m_peer;
    std::unique_ptr<CChannel> m_channel;
    sockaddr_in6 m_local;
};

// Bit 31 of the first word is clear, which makes this a data packet: its header is converted and
// its payload is not.
const uint32_t kHeader[4] = {0x12345678u, 0xC0000005u, 0x00ABCDEFu, 0x2A3B4C5Du};

// Taking the array by reference lets the compiler refuse an array that does not have exactly four
// words.
void setHeader(CPacket& p, const uint32_t (&h)[4])
{
    for (int i = 0; i < 4; ++i)
        p.m_nHeader[i] = h[i];
}

TEST_P(ChannelTest, DataPacketGoesOutWithBigEndianHeaderAndUntouchedPayload)
{
    // Seven raw bytes and seven letters: 14 bytes, not a multiple of four, with bytes that differ
    // enough for a swapped word to show.
    std::string payload = "\x01\x02\x03\x04\x05\x06\x07payload";
    std::string before = payload;
    CPacket pkt;
    setHeader(pkt, kHeader);
    pkt.m_pcData = &payload[0];
    pkt.setLength(payload.size());

    // The count returned covers the header too, so 16 plus 14 gives 30.
    EXPECT_EQ(int(16 + payload.size()), m_channel->sendto(sa(m_peer->addr()), pkt));

    // The caller's packet is unchanged.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(kHeader[i], pkt.m_nHeader[i]) << "word " << i;
    // The channel must convert a copy or convert back after sending. Otherwise a packet that is
    // sent twice would go out with its words reversed the second time.
    EXPECT_EQ(before, payload);
    EXPECT_EQ(payload.size(), pkt.getLength());

    sockaddr_in6 from;
    std::vector<unsigned char> got = m_peer->receive(&from);
    ASSERT_EQ(16 + payload.size(), got.size());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(kHeader[i], be32(&got[4 * i])) << "word " << i;
    EXPECT_EQ(before, std::string(got.begin() + 16, got.end()));
    EXPECT_EQ(portOf(m_local), portOf(from));
}

TEST_P(ChannelTest, ControlPayloadWordsGoOutBigEndianTrailingBytesUntouched)
{
    // Payload sizes around word boundaries, including none at all.
    for (size_t size : {0u, 3u, 4u, 5u, 6u, 7u, 8u, 13u, 1456u})
    {
        SCOPED_TRACE("payload size " + std::to_string(size));
        std::vector<char> payload(size);
        for (size_t i = 0; i < size; ++i)
            payload[i] = char(0x10 + i * 7);
        const std::vector<char> before = payload;

        CPacket pkt;
        // Bit 31 of the first word is set, so the payload is treated as a row of 32-bit words and
        // is converted as well.
        const uint32_t header[4] = {0x80020000u, 0x00000007u, 0x01020304u, 0x7FFFFFFFu};
        setHeader(pkt, header);
        pkt.m_pcData = size ? payload.data() : nullptr;
        pkt.setLength(size);

        ASSERT_EQ(int(16 + size), m_channel->sendto(sa(m_peer->addr()), pkt));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(header[i], pkt.m_nHeader[i]);
        EXPECT_EQ(before, payload);

        std::vector<unsigned char> got = m_peer->receive();
        ASSERT_EQ(16 + size, got.size());
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(header[i], be32(&got[4 * i]));
        // Only whole words are converted. With 13 bytes these are three words, and the last byte
        // has to go out as it is.
        const size_t words = size / 4;
        for (size_t w = 0; w < words; ++w)
        {
            uint32_t host;
            memcpy(&host, &before[4 * w], 4);
            // The payload bytes read as a host word must equal the wire bytes read as a big-endian
            // word. That holds on hosts of either byte order, so the test need not know which one
            // it runs on.
            EXPECT_EQ(host, be32(&got[16 + 4 * w])) << "word " << w;
        }
        for (size_t i = words * 4; i < size; ++i)
            EXPECT_EQ(uint8_t(before[i]), got[16 + i]) << "trailing byte " << i;
    }
}

TEST_P(ChannelTest, ReceivedControlPacketIsConvertedToHostOrder)
{
    for (size_t size : {0u, 4u, 6u, 7u, 9u, 64u})
    {
        SCOPED_TRACE("payload size " + std::to_string(size));
        std::vector<unsigned char> wire(16 + size);
        putBe32(&wire[0], 0x80060000u);
        putBe32(&wire[4], 0x00000011u);
        putBe32(&wire[8], 0xA1B2C3D4u);
        putBe32(&wire[12], 0x0BADF00Du);
        for (size_t i = 0; i < size; ++i)
            wire[16 + i] = uint8_t(0xE0 + i);
        ASSERT_TRUE(m_peer->sendTo(m_local, wire.data(), wire.size()));

        CPacket pkt;
        std::vector<char> buf;
        sockaddr_in6 from;
        // A capacity of 1500 exceeds each size in the list, so none of these datagrams is rejected
        // as too long.
        ASSERT_EQ(RST_OK, receiveWait(pkt, buf, 1500, &from));
        ASSERT_EQ(size, pkt.getLength());
        EXPECT_EQ(0x80060000u, pkt.m_nHeader[0]);
        EXPECT_EQ(0x00000011u, pkt.m_nHeader[1]);
        EXPECT_EQ(0xA1B2C3D4u, pkt.m_nHeader[2]);
        EXPECT_EQ(0x0BADF00Du, pkt.m_nHeader[3]);
        const size_t words = size / 4;
        for (size_t w = 0; w < words; ++w)
        {
            uint32_t host;
            memcpy(&host, &buf[4 * w], 4);
            // The same comparison as on the sending side, turned round: wire bytes read as
            // big-endian must equal the host word found in the buffer.
            EXPECT_EQ(be32(&wire[16 + 4 * w]), host) << "word " << w;
        }
        for (size_t i = words * 4; i < size; ++i)
            EXPECT_EQ(wire[16 + i], uint8_t(buf[i])) << "trailing byte " << i;
        EXPECT_EQ(portOf(m_peer->addr()), portOf(from));
        EXPECT_TRUE(CIPAddress::ipcmp(sa(from), sa(m_peer->addr()), m_family));
    }
}

TEST_P(ChannelTest, ReceivedDataPayloadIsUntouched)
{
    // Eleven payload bytes hold two whole words and three more bytes. With bit 31 of the first
    // word clear, even the whole words must arrive in their original order.
    std::vector<unsigned char> wire(16 + 11);
    putBe32(&wire[0], 0x00000100u);
    putBe32(&wire[4], 0xE0000001u);
    putBe32(&wire[8], 5);
    putBe32(&wire[12], 77);
    for (size_t i = 0; i < 11; ++i)
        wire[16 + i] = uint8_t(i * 13);
    ASSERT_TRUE(m_peer->sendTo(m_local, wire.data(), wire.size()));

    CPacket pkt;
    std::vector<char> buf;
    ASSERT_EQ(RST_OK, receiveWait(pkt, buf, 1500));
    ASSERT_EQ(11u, pkt.getLength());
    EXPECT_EQ(0x00000100u, pkt.m_nHeader[0]);
    EXPECT_EQ(0xE0000001u, pkt.m_nHeader[1]);
    EXPECT_EQ(77u, pkt.m_nHeader[3]);
    EXPECT_EQ(0, memcmp(buf.data(), &wire[16], 11));
}

TEST_P(ChannelTest, RoundTripBetweenTwoChannels)
{
    CChannel other(m_family);
    sockaddr_in6 any = loopback(m_family);
    ASSERT_NO_THROW(other.open(sa(any)));
    sockaddr_in6 otherAddr;
    other.getSockAddr(sa(otherAddr));

    // Both ends convert, so the words must come out as they went in. 0x01020304 would show a
    // conversion done on one side only. One left out on both sides would cancel out here and is
    // caught by the tests against the plain socket.
    uint32_t words[3] = {1, 0xFFFFFFFFu, 0x01020304u};
    CPacket pkt;
    const uint32_t header[4] = {0x80020000u, 9, 1000, 4242};
    setHeader(pkt, header);
    pkt.m_pcData = reinterpret_cast<char*>(words);
    pkt.setLength(sizeof words);
    ASSERT_EQ(int(16 + sizeof words), m_channel->sendto(sa(otherAddr), pkt));

    std::vector<char> buf(64);
    CPacket in;
    in.m_pcData = buf.data();
    in.setLength(buf.size());
    sockaddr_in6 from;
    // Polled directly because the fixture's helper watches only m_channel.
    pollfd p = {other.getSocket(), POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 1000));
    const EReadStatus st = other.recvfrom(sa(from), in);
    ASSERT_EQ(RST_OK, st);
    ASSERT_EQ(sizeof words, in.getLength());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(header[i], in.m_nHeader[i]);
    EXPECT_EQ(0, memcmp(buf.data(), words, sizeof words));
    other.close();
}

// What the channel reports for each kind of datagram (or none). Every
// outcome other than RST_OK leaves the length at -1.
struct ReceiveCase
{
    const char* name;
    int datagram;       // bytes sent, -1 = nothing sent
    size_t capacity;    // payload capacity of the receiving packet
    EReadStatus status;
    size_t length;
};

// The limits are the 16-byte header and the capacity of the packet. A datagram of 80 bytes just
// fits a capacity of 64, while one of 81 is refused as a whole and not delivered cut short. A bare
// header is a valid packet with length 0.
const ReceiveCase kReceiveCases[] = {
    {"header only", 16, 64, RST_OK, 0},
    {"one byte short of a header", 15, 64, RST_AGAIN, size_t(-1)},
    {"one byte", 1, 64, RST_AGAIN, size_t(-1)},
    {"empty datagram", 0, 64, RST_AGAIN, size_t(-1)},
    {"exactly the capacity", 16 + 64, 64, RST_OK, 64},
    {"one byte over the capacity", 16 + 65, 64, RST_AGAIN, size_t(-1)},
    {"far over the capacity", 16 + 1500, 64, RST_AGAIN, size_t(-1)},
    {"payload into a packet without capacity", 17, 0, RST_AGAIN, size_t(-1)},
    {"silence", -1, 64, RST_AGAIN, size_t(-1)},
};

TEST_P(ChannelTest, ReceiveStatusTable)
{
    for (const ReceiveCase& c : kReceiveCases)
    {
        SCOPED_TRACE(c.name);
        if (c.datagram >= 0)
        {
            std::vector<unsigned char> wire(size_t(c.datagram), 0x21);
            ASSERT_TRUE(m_peer->sendTo(m_local, wire.data(), wire.size()));
        }

        CPacket pkt;
        std::vector<char> buf;
        if (c.datagram >= 0)
        {
            // Without this wait, a datagram still on its way would also give RST_AGAIN, and the
            // rows for refused datagrams would pass for the wrong reason.
            ASSERT_TRUE(waitReadable());
        }
        // Reads directly and not through receiveWait(), so in the row with no datagram the status
        // comes from the channel itself.
        const EReadStatus st = receive(pkt, buf, c.capacity);
        EXPECT_EQ(c.status, st);
        EXPECT_EQ(c.length, pkt.getLength());

        // The next good datagram is read normally afterwards.
        std::vector<unsigned char> good(16 + 4, 0);
        putBe32(&good[12], 99);
        ASSERT_TRUE(m_peer->sendTo(m_local, good.data(), good.size()));
        // A refused datagram has to be removed from the queue, or this read would meet it again.
        // The helper also restores the capacity to 64, as the packet's length may be the marker by
        // now.
        ASSERT_EQ(RST_OK, receiveWait(pkt, buf, 64));
        EXPECT_EQ(4u, pkt.getLength());
        EXPECT_EQ(99u, pkt.m_nHeader[3]);
    }
}

TEST_P(ChannelTest, PacketMarkedNothingReadGetsNoPayloadWritten)
{
    // A packet whose length is still the "nothing read" marker has no
    // known capacity: only a bare header can be taken into it.
    std::vector<unsigned char> wire(16 + 8, 0x33);
    ASSERT_TRUE(m_peer->sendTo(m_local, wire.data(), wire.size()));
    std::vector<char> guard(8, '\0');
    CPacket pkt;
    pkt.m_pcData = guard.data();
    pkt.setLength(size_t(-1));
    ASSERT_TRUE(waitReadable());
    // No address is passed for the sender, so the channel has to accept a null pointer here.
    const EReadStatus st = m_channel->recvfrom(nullptr, pkt);
    EXPECT_EQ(RST_AGAIN, st);
    EXPECT_EQ(size_t(-1), pkt.getLength());
    // The 8 payload bytes sent would have fitted this buffer, but the packet did not say so; the
    // zeros show that nothing was written.
    EXPECT_EQ(std::vector<char>(8, '\0'), guard);
}

TEST_P(ChannelTest, FailedSendIsReportedAndPacketUnchanged)
{
    uint32_t words[2] = {0x01020304u, 0x05060708u};
    CPacket pkt;
    const uint32_t header[4] = {0x80010000u, 0, 0, 5};
    setHeader(pkt, header);
    pkt.m_pcData = reinterpret_cast<char*>(words);
    pkt.setLength(sizeof words);

    // Port 0 is not a destination.
    sockaddr_in6 nowhere = loopback(m_family, 0);
    EXPECT_EQ(-1, m_channel->sendto(sa(nowhere), pkt));
    // The conversion must be undone on the failure path as well, not only after a successful send.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(header[i], pkt.m_nHeader[i]);
    EXPECT_EQ(0x01020304u, words[0]);
    EXPECT_EQ(0x05060708u, words[1]);

    // A closed channel cannot send either.
    m_channel->close();
    // TearDown closes this channel a second time, so close() must accept a channel that is already
    // closed.
    EXPECT_EQ(-1, m_channel->sendto(sa(m_peer->addr()), pkt));
    EXPECT_EQ(0x01020304u, words[0]);

    // Nor can a packet that claims the "nothing read" length.
    CChannel fresh(m_family);
    sockaddr_in6 local = loopback(m_family);
    fresh.open(sa(local));
    pkt.setLength(size_t(-1));
    // This channel is open and the destination is good, so only the length can be the cause. Added
    // to the 16 header bytes, the marker would wrap round to 15, which is why it has to be refused
    // before any sum is made.
    EXPECT_EQ(-1, fresh.sendto(sa(m_peer->addr()), pkt));
    fresh.close();
}

TEST_P(ChannelTest, TwoChannelsShareOneLocalAddress)
{
    CChannel second(m_family);
    // Binds to the very address the fixture's channel holds, which works only if the sockets are
    // set up to share it.
    EXPECT_NO_THROW(second.open(sa(m_local)));
    sockaddr_in6 addr;
    second.getSockAddr(sa(addr));
    EXPECT_EQ(portOf(m_local), portOf(addr));
    second.close();
}

TEST_P(ChannelTest, PortZeroIsNeverAPortAnotherChannelHolds)
{
    // The system picks a free port: datagrams for one channel never go to
    // another. The chosen port can still be shared by an explicit bind.
    std::vector<std::unique_ptr<CChannel>> chans;
    // Ports seen so far; insert() reports false in its second member when the port is already
    // there.
    std::set<int> ports;
    for (int i = 0; i < 600; ++i)
    {
        // The channels stay open until the end, since a port that was closed could rightly be
        // handed out again. With 600 held at once, a random choice that ignored ports in use would
        // be likely to repeat one.
        chans.emplace_back(new CChannel(m_family));
        sockaddr_in6 any = loopback(m_family, 0);
        ASSERT_NO_THROW(chans.back()->open(sa(any)));
        sockaddr_in6 bound;
        socklen_t len = sizeof bound;
        ASSERT_EQ(0, getsockname(chans.back()->getSocket(), reinterpret_cast<sockaddr*>(&bound), &len));
        EXPECT_TRUE(ports.insert(portOf(bound)).second) << "port " << portOf(bound) << " handed out twice";
    }
    sockaddr_in6 first;
    socklen_t len = sizeof first;
    getsockname(chans.front()->getSocket(), reinterpret_cast<sockaddr*>(&first), &len);
    CChannel sharer(m_family);
    // Naming the port explicitly must still succeed, even though automatic choice avoids it.
    EXPECT_NO_THROW(sharer.open(sa(first)));
    for (auto& c : chans)
        c->close();
    sharer.close();
}

TEST_P(ChannelTest, OpenWithoutAddressBindsAnEphemeralPort)
{
    CChannel ch(m_family);
    ASSERT_NO_THROW(ch.open(nullptr));
    sockaddr_in6 addr;
    memset(&addr, 0, sizeof addr);
    ch.getSockAddr(sa(addr));
    // The structure was zeroed first, so a family that was not filled in would read as 0. The
    // family field lies at the same offset for IPv4 and IPv6.
    EXPECT_EQ(m_family, addr.sin6_family);
    EXPECT_NE(0, portOf(addr));
    ch.close();
}

TEST_P(ChannelTest, StoredOptionsAreApplied)
{
    CChannel ch(m_family);
    // Set before the socket exists: the channel has to keep these values and apply them in open().
    // The getters are asked only afterwards.
    ch.setIpTTL(7);
    ch.setIpToS(0x20);
    ch.setRcvBufSize(100000);
    ch.setSndBufSize(90000);
    sockaddr_in6 local = loopback(m_family);
    ASSERT_NO_THROW(ch.open(sa(local)));
    EXPECT_EQ(7, ch.getIpTTL());
    EXPECT_EQ(0x20, ch.getIpToS());
    // The kernel doubles the requested buffer sizes for its bookkeeping.
    EXPECT_GE(ch.getRcvBufSize(), 100000);
    EXPECT_GE(ch.getSndBufSize(), 90000);

    // Starts with a value the channel would not set, so a call that wrote nothing could not pass
    // the checks below.
    timeval tv = {9, 9};
    socklen_t len = sizeof tv;
    ASSERT_EQ(0, ::getsockopt(ch.getSocket(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len));
    EXPECT_EQ(0, tv.tv_sec);
    EXPECT_GT(tv.tv_usec, 0);
    EXPECT_LE(tv.tv_usec, 10000); // 100 us, rounded up to the kernel's tick
    ch.close();
}

INSTANTIATE_TEST_SUITE_P(Loopback, ChannelTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const ::testing::TestParamInfo<int>& i) {
                             // The text becomes part of the test name, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return std::string(i.param == AF_INET ? "IPv4" : "IPv6");
                         });

TEST(ChannelOpen, FailuresThrowSetupErrors)
{
    // An address that is not local cannot be bound (no traffic is sent).
    CChannel ch(AF_INET);
    sockaddr_in foreign;
    memset(&foreign, 0, sizeof foreign);
    // The address below is from a block reserved for documentation, so no interface should own it
    // and the bind has to fail.
    foreign.sin_family = AF_INET;
    foreign.sin_addr.s_addr = inet_addr("192.0.2.1");
    try
    {
        ch.open(reinterpret_cast<sockaddr*>(&foreign));
        ADD_FAILURE() << "bind to a foreign address succeeded";
    }
    catch (CUDTException& e)
    {
        // The code names the step that failed: 1003 for the bind here, 1000 for creating the
        // socket further down. The system's own error number is carried along separately.
        EXPECT_EQ(1003, e.getErrorCode());
        EXPECT_EQ(EADDRNOTAVAIL, e.getErrno());
    }
    ch.close();

    // A family the system does not have cannot make a socket.
    CChannel bad(12345);
    try
    {
        bad.open(nullptr);
        ADD_FAILURE() << "socket of an unknown family was created";
    }
    catch (CUDTException& e)
    {
        EXPECT_EQ(1000, e.getErrorCode());
    }
}

TEST(ChannelOpen, AttachConfiguresAnExistingSocket)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    CChannel ch(AF_INET);
    // Set before attach(), which must apply stored options to a socket made elsewhere just as
    // open() does to its own.
    ch.setIpTTL(3);
    ASSERT_NO_THROW(ch.attach(fd));
    EXPECT_EQ(3, ch.getIpTTL());
    // The descriptor is not closed by the test itself; after attach() that is left to the channel.
    ch.close();
}

} // namespace
