// Error codes and texts, system error texts, addresses, MD5, log names.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include <string>

#include "srtcore/common.h"
#include "srtcore/md5.h"

namespace
{

// Builds the expected system part of a message with SysStrError itself, so the table below holds
// whatever wording the platform uses. SysStrError is compared with strerror in its own test.
std::string sys(int e)
{
    return SysStrError(e);
}

} // namespace

TEST(SrtException, MessageTable)
{
    // The text is the major part, then ": " and the minor part, then ": " and the system text when
    // err is positive, then a full stop. So {3, 2, 12} has all three parts, while {1, 9, 0} has an
    // unknown minor that adds nothing. Major 2 has no text of its own: {2, 0, 0} leaves just "."
    // and {2, 7, 5} starts with the colon. The comparison is exact, so punctuation and spelling
    // count.
    const struct { int major, minor, err; std::string text; } cases[] = {
        {0, 0, 0, "Success."},
        {0, 0, 5, "Success."},     // no system text for major 0
        {1, 0, 0, "Connection setup failure."},
        {1, 1, 0, "Connection setup failure: connection time out."},
        {1, 2, 0, "Connection setup failure: connection rejected."},
        {1, 3, 24, "Connection setup failure: unable to create/configure SRT socket: " + sys(24) + "."},
        {1, 4, 0, "Connection setup failure: abort for security reasons."},
        {1, 9, 0, "Connection setup failure."},
        {2, 1, 0, "Connection was broken."},
        {2, 2, 0, "Connection does not exist."},
        {2, 0, 0, "."},
        {2, 7, 5, ": " + sys(5) + "."},
        {3, 1, 0, "System resource failure: unable to create new threads."},
        {3, 2, 12, "System resource failure: unable to allocate buffers: " + sys(12) + "."},
        {4, 1, 0, "File system failure: cannot seek read position."},
        {4, 2, 0, "File system failure: failure in read."},
        {4, 3, 0, "File system failure: cannot seek write position."},
        {4, 4, 0, "File system failure: failure in write."},
        {5, 1, 0, "Operation not supported: Cannot do this operation on a BOUND socket."},
        {5, 2, 0, "Operation not supported: Cannot do this operation on a CONNECTED socket."},
        {5, 3, 0, "Operation not supported: Bad parameters."},
        {5, 4, 0, "Operation not supported: Invalid socket ID."},
        {5, 5, 0, "Operation not supported: Cannot do this operation on an UNBOUND socket."},
        {5, 6, 0, "Operation not supported: Socket is not in listening state."},
        {5, 7, 0, "Operation not supported: Listen/accept is not supported in rendezous connection setup."},
        {5, 8, 0, "Operation not supported: Cannot call connect on UNBOUND socket in rendezvous connection setup."},
        {5, 9, 0, "Operation not supported: Incorrect use of Message API (sendmsg/recvmsg).."},
        {5, 10, 0, "Operation not supported: Incorrect use of Buffer API (send/recv) or File API (sendfile/recvfile).."},
        {5, 11, 0, "Operation not supported: Another socket is already listening on the same port."},
        {5, 12, 0, "Operation not supported: Message is too large to send (it must be less than the SRT send buffer size)."},
        {5, 13, 0, "Operation not supported: Invalid epoll ID."},
        {5, 14, 0, "Operation not supported."},
        {6, 1, 0, "Non-blocking call failure: no buffer available for sending."},
        {6, 2, 0, "Non-blocking call failure: no data available for reading."},
        {6, 3, 0, "Non-blocking call failure: transmission timed out."},
        {6, 4, 0, "Non-blocking call failure."},
        {7, 0, 0, "The peer side has signalled an error."},
        {7, 3, 0, "The peer side has signalled an error."},
        {8, 0, 0, "Unknown error."},
        {-1, 0, 0, "Unknown error."},
        {5, 3, -2, "Operation not supported: Bad parameters."},   // negative errno: no system text
    };
    for (const auto& c : cases)
    {
        CUDTException e(c.major, c.minor, c.err);
        EXPECT_EQ(std::string(e.getErrorMessage()), c.text) << c.major << "." << c.minor;
        // Minor codes take the last three decimal digits, so 5 and 13 give 5013, and major -1 with
        // minor 0 gives -1000.
        EXPECT_EQ(e.getErrorCode(), c.major * 1000 + c.minor);
        EXPECT_EQ(e.getErrno(), c.err);
    }
}

TEST(SrtException, CodesCopyAndClear)
{
    EXPECT_EQ(CUDTException(6, 3, 0).getErrorCode(), 6003);
    EXPECT_EQ(CUDTException(MJ_NOTSUP, MN_EIDINVAL).getErrorCode(), 5013);

    // errno is set directly before the constructor, since a library call in between could change
    // the value it picks up.
    errno = EBADF;
    CUDTException taken(1, 3);     // err -1: current errno
    EXPECT_EQ(taken.getErrno(), EBADF);

    CUDTException a(1, 3, 24);
    // The text is kept as a separate string, so the check on b does not depend on a still holding
    // its message.
    const std::string msg = a.getErrorMessage();
    CUDTException b(a);
    EXPECT_EQ(b.getErrorCode(), 1003);
    EXPECT_EQ(b.getErrno(), 24);
    EXPECT_EQ(std::string(b.getErrorMessage()), msg);

    CUDTException c;
    c = a;
    EXPECT_EQ(c.getErrorCode(), 1003);

    // The message of a was already read above, so clear() must also drop that text; a message kept
    // from the earlier call would fail the last check here.
    a.clear();
    EXPECT_EQ(a.getErrorCode(), 0);
    EXPECT_EQ(a.getErrno(), 0);
    EXPECT_STREQ(a.getErrorMessage(), "Success.");

    try
    {
        throw CUDTException(MJ_AGAIN, MN_XMTIMEOUT, 0);
    }
    catch (CUDTException& e)
    {
        EXPECT_EQ(e.getErrorCode(), 6003);
    }
}

TEST(SrtSysStrError, TextsAndBadBuffers)
{
    char buf[256];
    // The call returns the very buffer it was given, so it can be used inside an expression.
    EXPECT_EQ(SysStrError(EINVAL, buf, sizeof buf), buf);
    EXPECT_STREQ(buf, strerror(EINVAL));
    EXPECT_EQ(SysStrError(ENOENT), std::string(strerror(ENOENT)));

    // An unknown number still gives some text.
    const std::string unknown = SysStrError(987654);
    EXPECT_FALSE(unknown.empty());

    // Small buffer: cut, terminated, and no overflow (ASan checks).
    char small[8];
    // The fill has no zero byte, so a terminator found within the 8 bytes must have been written
    // by the call. Without one, strlen would run past the array.
    memset(small, 'x', sizeof small);
    SysStrError(EINVAL, small, sizeof small);
    EXPECT_LT(strlen(small), sizeof small);

    // errno is zeroed first, so that EFAULT can only come from the call under test.
    errno = 0;
    // Three bytes are refused while the 8 above are accepted. A refused buffer is still returned,
    // but its first byte stays as it was. The array has no terminator, so it must not be read as a
    // string.
    char tiny[3] = {'a', 'b', 'c'};
    EXPECT_EQ(SysStrError(EINVAL, tiny, sizeof tiny), tiny);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(tiny[0], 'a');
    errno = 0;
    EXPECT_EQ(SysStrError(EINVAL, nullptr, 100), nullptr);
    EXPECT_EQ(errno, EFAULT);
}

namespace
{

// Zeroes the whole structure first, so padding and unset fields have known values, and stores the
// port in network byte order. The result of inet_pton is not checked, so ip must be a valid dotted
// address.
sockaddr_in v4(const char* ip, int port)
{
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// The IPv6 counterpart of v4; flow info and scope id stay zero unless a test sets them.
sockaddr_in6 v6(const char* ip, int port)
{
    sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, ip, &a.sin6_addr);
    return a;
}

// Going through void* lets one helper take both sockaddr_in and sockaddr_in6 without a
// reinterpret_cast at each call.
const sockaddr* sa(const void* p)
{
    return static_cast<const sockaddr*>(p);
}

} // namespace

TEST(SrtIPAddress, CompareTable)
{
    sockaddr_in a = v4("127.0.0.1", 5000);
    sockaddr_in same = v4("127.0.0.1", 5000);
    sockaddr_in other_port = v4("127.0.0.1", 5001);
    sockaddr_in other_ip = v4("127.0.0.2", 5000);
    sockaddr_in other_family = same;
    other_family.sin_family = AF_UNSPEC;   // family fields are not compared
    EXPECT_TRUE(CIPAddress::ipcmp(sa(&a), sa(&same), AF_INET));
    EXPECT_FALSE(CIPAddress::ipcmp(sa(&a), sa(&other_port), AF_INET));
    EXPECT_FALSE(CIPAddress::ipcmp(sa(&a), sa(&other_ip), AF_INET));
    // The layout is chosen by the third argument, not by the family stored in the structures, so
    // this pair still compares equal.
    EXPECT_TRUE(CIPAddress::ipcmp(sa(&a), sa(&other_family), AF_INET));

    sockaddr_in6 b = v6("::1", 7000);
    sockaddr_in6 b2 = v6("::1", 7000);
    sockaddr_in6 b_port = v6("::1", 7001);
    sockaddr_in6 b_ip = v6("::2", 7000);
    // Makes b2 differ in a field that does not count: address and port decide equality, so a
    // memcmp of the whole structures would give the wrong answer.
    b2.sin6_flowinfo = 99;
    EXPECT_TRUE(CIPAddress::ipcmp(sa(&b), sa(&b2), AF_INET6));
    EXPECT_FALSE(CIPAddress::ipcmp(sa(&b), sa(&b_port), AF_INET6));
    EXPECT_FALSE(CIPAddress::ipcmp(sa(&b), sa(&b_ip), AF_INET6));
}

TEST(SrtIPAddress, NtopPtonRoundTrip)
{
    sockaddr_in a = v4("10.20.30.40", 1234);
    // The sevens are markers that show which words ntop writes.
    uint32_t ip[4] = {7, 7, 7, 7};
    CIPAddress::ntop(sa(&a), ip, AF_INET);
    // The word keeps network byte order; no conversion takes place on the way out or back.
    EXPECT_EQ(ip[0], a.sin_addr.s_addr);
    EXPECT_EQ(ip[1], 7u);     // only word 0 for IPv4

    sockaddr_in back;
    memset(&back, 0, sizeof back);
    back.sin_family = AF_INET;
    // Port and family are filled in before pton to show that it replaces the address and leaves
    // the other fields alone.
    back.sin_port = htons(99);
    CIPAddress::pton(reinterpret_cast<sockaddr*>(&back), ip, AF_INET);
    EXPECT_EQ(back.sin_addr.s_addr, a.sin_addr.s_addr);
    EXPECT_EQ(back.sin_port, htons(99));
    EXPECT_EQ(back.sin_family, AF_INET);

    sockaddr_in6 b = v6("2001:db8::abcd:1", 80);
    uint32_t ip6[4];
    CIPAddress::ntop(sa(&b), ip6, AF_INET6);
    EXPECT_EQ(memcmp(ip6, &b.sin6_addr, 16), 0);
    sockaddr_in6 back6;
    memset(&back6, 0, sizeof back6);
    // The family of back6 stays zero here, so pton has to rely on its argument to find the IPv6
    // address field.
    back6.sin6_port = htons(5);
    CIPAddress::pton(reinterpret_cast<sockaddr*>(&back6), ip6, AF_INET6);
    EXPECT_EQ(memcmp(&back6.sin6_addr, &b.sin6_addr, 16), 0);
    EXPECT_EQ(back6.sin6_port, htons(5));
}

TEST(SrtIPAddress, Show)
{
    sockaddr_in a = v4("127.0.0.1", 5000);
    EXPECT_EQ(CIPAddress::show(sa(&a)), "127.0.0.1");
    sockaddr_in z = v4("0.0.0.0", 1);
    EXPECT_EQ(CIPAddress::show(sa(&z)), "0.0.0.0");
    sockaddr_in6 b = v6("::1", 1);
    // IPv6 is shown byte by byte in upper-case hex without leading zeros, and zero bytes are
    // skipped. Thus fe80::ab:1, with bytes FE 80, ten zeros, 00 AB 00 01, becomes "FE:80:AB:1".
    // The text is for display and cannot be parsed back into an address.
    EXPECT_EQ(CIPAddress::show(sa(&b)), "1");
    sockaddr_in6 c = v6("fe80::ab:1", 1);
    EXPECT_EQ(CIPAddress::show(sa(&c)), "FE:80:AB:1");
    sockaddr other;
    memset(&other, 0, sizeof other);
    other.sa_family = AF_UNIX;
    EXPECT_EQ(CIPAddress::show(&other), "(unsupported sockaddr type)");
}

TEST(SrtMD5, Rfc1321Vectors)
{
    // The inputs of 62 and 80 characters need two 64-byte blocks once padding is added; the
    // shorter ones fit in one.
    const struct { const char* in; const char* hex; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
    {
        unsigned char d[16];
        CMD5::compute(c.in, d);
        // 32 hex digits and a terminator. Each snprintf writes two digits and a zero, and the next
        // one overwrites that zero.
        char hex[33];
        for (int i = 0; i < 16; ++i)
            snprintf(hex + 2 * i, 3, "%02x", d[i]);
        EXPECT_STREQ(hex, c.hex) << '"' << c.in << '"';
    }
}

TEST(SrtMD5, BlockBoundaryLengths)
{
    // Lengths around the 56- and 64-byte padding boundaries, checked
    // against the digest of the same bytes fed through the text entry.
    for (size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u})
    {
        // Padding needs one marker byte and an 8-byte length. 55 + 9 = 64 just fills a block,
        // while 56 spills into a second; 119 and 120 do the same one block later.
        std::string s(n, 'q');
        unsigned char d1[16], d2[16];
        // This overload finds the length from the terminator, the next one is told it. They are
        // only compared with each other here, so a mistake common to both would need the fixed
        // digests to show.
        CMD5::compute(s.c_str(), d1);
        CMD5::compute(s.data(), s.size(), d2);
        EXPECT_EQ(memcmp(d1, d2, 16), 0) << n;
    }
    // 1000 'a' (well-known value).
    std::string a(1000, 'a');
    // 1000 bytes are 15 full blocks and 40 bytes more, which tests many rounds against a fixed
    // digest.
    unsigned char d[16];
    CMD5::compute(a.c_str(), d);
    char hex[33];
    for (int i = 0; i < 16; ++i)
        snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_STREQ(hex, "cabe45dcc9ae5b66ba86600cca6b8ba8");
}

TEST(SrtNames, ConnectStatusAndTransmissionEvent)
{
    EXPECT_EQ(ConnectStatusStr(CONN_ACCEPT), "ACCEPTED");
    EXPECT_EQ(ConnectStatusStr(CONN_CONTINUE), "INDUCED/CONCLUDING");
    EXPECT_EQ(ConnectStatusStr(CONN_RENDEZVOUS), "RENDEZVOUS (HSv5)");
    EXPECT_EQ(ConnectStatusStr(CONN_AGAIN), "AGAIN");
    EXPECT_EQ(ConnectStatusStr(CONN_REJECT), "REJECTED");

    // The position in this list is the numeric value of the event, so the order must follow the
    // enum.
    const char* const names[] = {"init", "ack", "ackack", "lossreport", "checktimer", "send", "receive", "custom"};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(TransmissionEventStr(ETransmissionEvent(i)), names[i]);
    EXPECT_EQ(TransmissionEventStr(TEV_SACK), "UNKNOWN");
}

TEST(SrtVersion, BuiltInNumber)
{
    EXPECT_EQ(srt_version_number, 0x010301);
}
