// Handshake record: serialised layout against hand-made wire images, the
// length checks of both directions and the log names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "srtcore/common.h"
#include "srtcore/handshake.h"

namespace {

// Each pass reads at most two hex digits, and %n reports how many characters went by, leading
// blanks included, so text moves past exactly one byte. The two-digit limit matters because the
// table's adjacent literals join without a blank: "05 dc" followed by "00 00" becomes "dc00",
// which still reads as dc and then 00. The loop ends when sscanf converts nothing.
std::vector<unsigned char> hex(const char* text)
{
    std::vector<unsigned char> out;
    unsigned v;
    int n;
    while (sscanf(text, " %2x%n", &v, &n) == 1) {
        out.push_back((unsigned char)v);
        text += n;
    }
    return out;
}

// What the channel does to a control payload around sending: every 32-bit
// word to network order (its own inverse for receiving).
std::vector<unsigned char> swap_words(const std::vector<unsigned char>& in)
{
    // Starts zeroed, so if the input length is not a multiple of 4, the leftover tail bytes come
    // out as 0 rather than copied.
    std::vector<unsigned char> out(in.size());
    for (size_t i = 0; i + 4 <= in.size(); i += 4) {
        uint32_t w;
        // Going through memcpy avoids reading a 32-bit word from a byte buffer that may not be
        // aligned for it.
        memcpy(&w, &in[i], 4);
        w = htonl(w);
        memcpy(&out[i], &w, 4);
    }
    return out;
}

// Fills the peer words through a reference and returns void, because ASSERT_EQ needs a void
// function. A failed assertion leaves just this helper, and the calling test runs on.
void set_ipv4(CHandShake& hs, const char* addr)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(9000);
    ASSERT_EQ(1, inet_pton(AF_INET, addr, &sa.sin_addr));
    // ntop fills word 0 only; the record keeps the other words at 0.
    memset(hs.m_piPeerIP, 0, sizeof(hs.m_piPeerIP));
    CIPAddress::ntop(reinterpret_cast<sockaddr*>(&sa), hs.m_piPeerIP, AF_INET);
}

// Needs no clearing beforehand, unlike the IPv4 form: the 16 address bytes take up all four peer
// words.
void set_ipv6(CHandShake& hs, const char* addr)
{
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(9000);
    ASSERT_EQ(1, inet_pton(AF_INET6, addr, &sa.sin6_addr));
    CIPAddress::ntop(reinterpret_cast<sockaddr*>(&sa), hs.m_piPeerIP, AF_INET6);
}

// A record with the eight header words set (no peer address).
CHandShake header_record(int32_t version, int32_t type, int32_t isn, int32_t mss, int32_t flw, UDTRequestType reqtype,
                         int32_t id, int32_t cookie)
{
    // Peer words and m_extension keep their constructor values, which DefaultRecordIsZero checks
    // to be zero and false.
    CHandShake hs;
    hs.m_iVersion = version;
    hs.m_iType = type;
    hs.m_iISN = isn;
    hs.m_iMSS = mss;
    hs.m_iFlightFlagSize = flw;
    hs.m_iReqType = reqtype;
    hs.m_iID = id;
    hs.m_iCookie = cookie;
    return hs;
}

// Uses EXPECT throughout, so one run reports every differing field. m_extension is compared too,
// so both records must agree on a flag that is not part of the serialised bytes.
void expect_same(const CHandShake& a, const CHandShake& b)
{
    EXPECT_EQ(a.m_iVersion, b.m_iVersion);
    EXPECT_EQ(a.m_iType, b.m_iType);
    EXPECT_EQ(a.m_iISN, b.m_iISN);
    EXPECT_EQ(a.m_iMSS, b.m_iMSS);
    EXPECT_EQ(a.m_iFlightFlagSize, b.m_iFlightFlagSize);
    EXPECT_EQ(a.m_iReqType, b.m_iReqType);
    EXPECT_EQ(a.m_iID, b.m_iID);
    EXPECT_EQ(a.m_iCookie, b.m_iCookie);
    // Compared as raw memory over the whole array; EXPECT_EQ on two arrays would compare their
    // addresses.
    EXPECT_EQ(0, memcmp(a.m_piPeerIP, b.m_piPeerIP, sizeof(a.m_piPeerIP)));
    EXPECT_EQ(a.m_extension, b.m_extension);
}

// One row serves both directions: the store test builds a record from the fields and expects the
// image, the load test starts from the image and expects the fields.
struct WireCase {
    const char* name;
    int32_t version, type, isn, mss, flw;
    UDTRequestType reqtype;
    int32_t id, cookie;
    int family;          // 0: no peer address
    const char* peer;
    // The 48 bytes as a peer receives them (words in network order), for a
    // little-endian sender. The address bytes lie in memory in their wire
    // order and the word conversion reverses them within each word.
    const char* wire;
};

const WireCase kWireCases[] = {
    {"v5_conclusion_ipv4", 5, 0x00020007, 0x1A2B3C4D, 1500, 8192, URQ_CONCLUSION, 0x12345678, 0x7EADBEEF,
     AF_INET, "192.168.1.2",
     "00 00 00 05  00 02 00 07  1a 2b 3c 4d  00 00 05 dc"
     "00 00 20 00  ff ff ff ff  12 34 56 78  7e ad be ef"
     "02 01 a8 c0  00 00 00 00  00 00 00 00  00 00 00 00"},
    {"v5_induction_answer_loopback", 5, SRT_MAGIC_CODE, 1, 1456, 25600, URQ_INDUCTION, 0x2A3B4C5D,
     int32_t(0x9C1E0F21u), AF_INET, "127.0.0.1",
     "00 00 00 05  00 00 4a 17  00 00 00 01  00 00 05 b0"
     "00 00 64 00  00 00 00 01  2a 3b 4c 5d  9c 1e 0f 21"
     "01 00 00 7f  00 00 00 00  00 00 00 00  00 00 00 00"},
    {"v4_induction_ipv6", 4, UDT_DGRAM, 0x7FFFFFFF, 1500, 8192, URQ_INDUCTION, 0x10000000, 0, AF_INET6,
     "2001:db8::5",
     "00 00 00 04  00 00 00 02  7f ff ff ff  00 00 05 dc"
     "00 00 20 00  00 00 00 01  10 00 00 00  00 00 00 00"
     "b8 0d 01 20  00 00 00 00  00 00 00 00  05 00 00 00"},
    {"v5_rdv_done_ipv6_loopback", 5, HS_EXT_HSREQ | HS_EXT_CONFIG, 0x00ABCDEF, 1316, 1, URQ_DONE, 7, 0,
     AF_INET6, "::1",
     "00 00 00 05  00 00 00 05  00 ab cd ef  00 00 05 24"
     "00 00 00 01  ff ff ff fd  00 00 00 07  00 00 00 00"
     "00 00 00 00  00 00 00 00  00 00 00 00  01 00 00 00"},
    {"reject", 5, 0, 0, 0, 0, URQ_ERROR_REJECT, int32_t(0x80000001u), -1, 0, nullptr,
     "00 00 00 05  00 00 00 00  00 00 00 00  00 00 00 00"
     "00 00 00 00  00 00 03 ea  80 00 00 01  ff ff ff ff"
     "00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// WireCase. Without it a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const WireCase& c, std::ostream* os)
{
    *os << c.name;
}

class HandshakeWire : public ::testing::TestWithParam<WireCase> {
protected:
    void SetUp() override
    {
        // htonl leaves 1 unchanged only on a big-endian host. Skipping in SetUp also keeps the
        // test body from running.
        if (htonl(1) == 1)
            GTEST_SKIP() << "wire images are those of a little-endian sender";
    }

    static CHandShake record(const WireCase& c)
    {
        // A family of 0 matches neither branch below, so the peer words stay zero, as in the
        // "reject" row.
        CHandShake hs = header_record(c.version, c.type, c.isn, c.mss, c.flw, c.reqtype, c.id, c.cookie);
        if (c.family == AF_INET)
            set_ipv4(hs, c.peer);
        else if (c.family == AF_INET6)
            set_ipv6(hs, c.peer);
        return hs;
    }
};

TEST_P(HandshakeWire, StoreGivesWireImage)
{
    const WireCase& c = GetParam();
    const std::vector<unsigned char> wire = hex(c.wire);
    // Guards the table itself: a byte missing from or added to an image stops the test here,
    // before any comparison.
    ASSERT_EQ(48u, wire.size());

    CHandShake hs = record(c);
    hs.m_extension = true;  // memory only: must not show in the bytes

    // Far more room than the record needs, filled with a marker byte, so a write past byte 47
    // shows up in the loop below.
    std::vector<unsigned char> buf(1456, 0xEE);
    // Passed in as the room available and handed back as the bytes written: 1456 before the call,
    // 48 after.
    size_t size = buf.size();
    ASSERT_EQ(0, hs.store_to(reinterpret_cast<char*>(buf.data()), Ref(size)));
    EXPECT_EQ(48u, size);
    for (size_t i = 48; i < buf.size(); ++i)
        ASSERT_EQ(0xEE, buf[i]) << "byte " << i << " written past the record";

    buf.resize(48);
    // store_to leaves words in host order, so they are swapped here before being held against the
    // network-order image.
    EXPECT_EQ(wire, swap_words(buf));
}

TEST_P(HandshakeWire, LoadReadsWireImage)
{
    const WireCase& c = GetParam();
    // Undoes the network order first, since load_from expects the words as the host holds them.
    const std::vector<unsigned char> payload = swap_words(hex(c.wire));

    CHandShake hs;
    ASSERT_EQ(0, hs.load_from(reinterpret_cast<const char*>(payload.data()), payload.size()));
    expect_same(record(c), hs);

    // Back into a socket address: the same address the sender put in.
    if (c.family == AF_INET) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        CIPAddress::pton(reinterpret_cast<sockaddr*>(&sa), hs.m_piPeerIP, AF_INET);
        char text[INET_ADDRSTRLEN];
        // The comparison is on text, so table addresses must be spelled the way inet_ntop prints
        // them, such as "2001:db8::5" with the zero run shortened. A null result from a failed
        // conversion counts as a mismatch.
        EXPECT_STREQ(c.peer, inet_ntop(AF_INET, &sa.sin_addr, text, sizeof(text)));
    } else if (c.family == AF_INET6) {
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        CIPAddress::pton(reinterpret_cast<sockaddr*>(&sa), hs.m_piPeerIP, AF_INET6);
        char text[INET6_ADDRSTRLEN];
        EXPECT_STREQ(c.peer, inet_ntop(AF_INET6, &sa.sin6_addr, text, sizeof(text)));
    }
}

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Records, HandshakeWire, ::testing::ValuesIn(kWireCases),
                         [](const ::testing::TestParamInfo<WireCase>& i) { return std::string(i.param.name); });

// Independent of the host's byte order: the address bytes of word 0 lie in
// the payload as they lie in the socket address.
TEST(Handshake, Ipv4AddressWordKeepsMemoryOrder)
{
    CHandShake hs;
    set_ipv4(hs, "192.168.1.2");
    const unsigned char expect[4] = {0xc0, 0xa8, 0x01, 0x02};
    EXPECT_EQ(0, memcmp(hs.m_piPeerIP, expect, 4));
    EXPECT_EQ(0u, hs.m_piPeerIP[1]);
    EXPECT_EQ(0u, hs.m_piPeerIP[2]);
    EXPECT_EQ(0u, hs.m_piPeerIP[3]);

    char buf[48];
    size_t size = sizeof(buf);
    ASSERT_EQ(0, hs.store_to(buf, Ref(size)));
    // The address starts at offset 32, after eight header words of 4 bytes each.
    EXPECT_EQ(0, memcmp(buf + 32, expect, 4));
}

TEST(Handshake, DefaultRecordIsZero)
{
    CHandShake hs;
    EXPECT_FALSE(hs.m_extension);
    char buf[48];
    // Filled with a nonzero byte so that the zeros found afterwards must have been written by
    // store_to.
    memset(buf, 0x55, sizeof(buf));
    size_t size = sizeof(buf);
    ASSERT_EQ(0, hs.store_to(buf, Ref(size)));
    const char zero[48] = {};
    EXPECT_EQ(0, memcmp(buf, zero, 48));
}

TEST(Handshake, ShortBuffersRefused)
{
    // The fields hold values that the junk bytes cannot produce, so even a partial load would be
    // noticed.
    CHandShake filled = header_record(5, 0x4A17, 99, 1500, 8192, URQ_CONCLUSION, 1234, 0x55AA);
    filled.m_piPeerIP[0] = 0x0100007f;
    filled.m_extension = true;

    // Input of every length below the record: nothing is read.
    std::vector<char> junk(48, '\x7b');
    for (size_t len = 0; len < 48; ++len) {
        CHandShake hs = filled;
        EXPECT_EQ(-1, hs.load_from(junk.data(), len)) << len;
        expect_same(filled, hs);
    }
    // A null buffer with a short size is refused before it is looked at.
    {
        CHandShake hs = filled;
        EXPECT_EQ(-1, hs.load_from(nullptr, 0));
        expect_same(filled, hs);
    }

    // Output room of every length below the record: nothing is written and
    // the size stays.
    for (size_t len = 0; len < 48; ++len) {
        // The buffer really has 48 bytes whatever length is claimed, so a wrongly accepted size
        // shows as changed bytes instead of memory corruption.
        std::vector<char> buf(48, '\x11');
        size_t size = len;
        EXPECT_EQ(-1, filled.store_to(buf.data(), Ref(size))) << len;
        EXPECT_EQ(len, size);
        EXPECT_EQ(std::vector<char>(48, '\x11'), buf) << len;
    }
}

TEST(Handshake, LoadReadsOnlyFirst48Bytes)
{
    CHandShake src;
    src.m_iVersion = 5;
    src.m_iISN = 0x01020304;
    src.m_iCookie = 42;
    std::vector<char> buf(1500, '\x5c');
    size_t size = buf.size();
    ASSERT_EQ(0, src.store_to(buf.data(), Ref(size)));

    // Uses buf.size() for the longest length because store_to has already cut size down to 48.
    // Bytes from 48 on still hold the filler and must not affect the result.
    for (size_t len : {size_t(48), size_t(49), size_t(1456), buf.size()}) {
        CHandShake hs;
        ASSERT_EQ(0, hs.load_from(buf.data(), len)) << len;
        expect_same(src, hs);
    }
}

TEST(Handshake, ExtensionFlagNeverTravels)
{
    CHandShake src;
    src.m_iVersion = 5;
    src.m_extension = true;
    char buf[48];
    size_t size = sizeof(buf);
    ASSERT_EQ(0, src.store_to(buf, Ref(size)));

    // Both starting values are tried, so a load that forces the flag either way would fail one of
    // the rounds.
    for (bool before : {false, true}) {
        CHandShake dst;
        dst.m_extension = before;
        ASSERT_EQ(0, dst.load_from(buf, size));
        EXPECT_EQ(5, dst.m_iVersion);
        EXPECT_EQ(before, dst.m_extension);
    }
}

TEST(Handshake, RequestTypeNames)
{
    // The named error codes are not a continuous range: 1002 and 1004 have names while 1003
    // between them is INVALID.
    const struct {
        int32_t value;
        const char* name;
    } cases[] = {
        {1, "induction"},        {0, "waveahand"},        {-1, "conclusion"},   {-2, "agreement"},
        {-3, "done(HSv5RDV)"},   {1002, "ERROR:reject"},  {1004, "ERROR:invalid"},
        {1003, "INVALID"},       {1000, "INVALID"},       {1001, "INVALID"},    {2, "INVALID"},
        {-4, "INVALID"},         {INT32_MAX, "INVALID"},  {INT32_MIN, "INVALID"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, RequestTypeStr(UDTRequestType(c.value))) << c.value;
}

TEST(Handshake, RendezvousStateNames)
{
    const struct {
        int32_t value;
        const char* name;
    } cases[] = {
        {0, "invalid"}, {1, "waving"},  {2, "attention"}, {3, "fine"},          {4, "initiated"},
        {5, "connected"}, {6, "invalid"}, {-1, "invalid"}, {INT32_MAX, "invalid"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, CHandShake::RdvStateStr(CHandShake::RendezvousState(c.value))) << c.value;
}

TEST(Handshake, ExtensionFlagNames)
{
    // The low three bits name the extensions, and the upper 16 bits times 64 give the AES key
    // length: 0x20007 has 2 there, hence 128, and INT32_MAX has 0x7FFF, hence 32767 * 64 =
    // 2097088. Values below 0x10000 read as no-pbklen.
    const struct {
        int32_t type;
        const char* name;
    } cases[] = {
        {0x20007, " hsx kmx config AES-128"},
        {0x4A17, " hsx kmx config no-pbklen"},  // the magic code has bits 0x1, 0x2 and 0x4
        {0x30001, " hsx AES-192"},
        {0x40002, " kmx AES-256"},
        {0x10004, " config AES-64"},
        {0xFFFF, " hsx kmx config no-pbklen"},
        {0x10000, " AES-64"},
        {0, " no-pbklen"},
        {-1, " hsx kmx config no-pbklen"},  // negative words are below 0x10000
        {INT32_MAX, " hsx kmx config AES-2097088"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.name, CHandShake::ExtensionFlagStr(c.type)) << std::hex << c.type;
}

TEST(Handshake, ShowLine)
{
    // In the expected line, type and cookie are hexadecimal and the other numbers decimal. The
    // peer address is printed as 16 byte values, each followed by a dot, so an IPv4 address trails
    // twelve zeros.
    CHandShake hs = header_record(5, 0x20007, 12345, 1500, 8192, URQ_CONCLUSION, 1000, 0xABCD);
    set_ipv4(hs, "192.168.1.2");
    EXPECT_EQ("version=5 type=20007 ISN=12345 MSS=1500 FLW=8192 reqtype=conclusion srcID=1000 cookie=abcd "
              "srcIP=192.168.1.2.0.0.0.0.0.0.0.0.0.0.0.0.EXT:  hsx kmx config AES-128",
              hs.show());

    // With no type bits at all the line says "none", not the "no-pbklen" that ExtensionFlagStr
    // gives for 0.
    hs.m_iType = 0;
    EXPECT_EQ("version=5 type=0 ISN=12345 MSS=1500 FLW=8192 reqtype=conclusion srcID=1000 cookie=abcd "
              "srcIP=192.168.1.2.0.0.0.0.0.0.0.0.0.0.0.0.EXT: none",
              hs.show());

    // Version 4 has no extension part.
    hs.m_iVersion = 4;
    // The value 2 would be the kmx bit in a version 5 record; here it is a socket type and must
    // not be decoded as flags.
    hs.m_iType = UDT_DGRAM;
    hs.m_iReqType = URQ_ERROR_REJECT;
    hs.m_iCookie = -1;
    EXPECT_EQ("version=4 type=2 ISN=12345 MSS=1500 FLW=8192 reqtype=ERROR:reject srcID=1000 cookie=ffffffff "
              "srcIP=192.168.1.2.0.0.0.0.0.0.0.0.0.0.0.0.",
              hs.show());
}

TEST(Handshake, SrtHSRequestForm)
{
    // The serialised form is four words, 16 bytes, in host order: version, flags, TSBPD and
    // reserved. The command is not among them.
    SrtHSRequest rq;
    rq.m_iSrtCommand = 1;
    rq.m_iSrtVersion = 0x010301;
    rq.m_iSrtFlags = 0xBF;
    rq.m_iSrtTsbpd = 0x00780078;
    rq.m_iSrtReserved = 0xDEAD;  // never written: the fourth word goes out as 0

    char buf[20];
    memset(buf, 0x33, sizeof(buf));
    // One byte short of the form: refused, with the first marker byte left untouched.
    EXPECT_FALSE(rq.serialize(buf, 15));
    EXPECT_EQ(0x33, buf[0]);
    ASSERT_TRUE(rq.serialize(buf, 16));
    uint32_t words[4];
    memcpy(words, buf, 16);
    EXPECT_EQ(0x010301u, words[0]);
    EXPECT_EQ(0xBFu, words[1]);
    EXPECT_EQ(0x00780078u, words[2]);
    EXPECT_EQ(0u, words[3]);
    EXPECT_EQ(0x33, buf[16]);

    SrtHSRequest in;
    // Preset to a nonzero value so that the clearing done by a refused deserialize can be seen.
    in.m_iSrtVersion = 77;
    EXPECT_FALSE(in.deserialize(buf, 15));
    EXPECT_EQ(0u, in.m_iSrtVersion);  // cleared even when refused

    // Reading is not symmetric with writing: a nonzero fourth word is kept on input, although
    // serialize sends 0 there.
    words[3] = 9;
    memcpy(buf, words, 16);
    ASSERT_TRUE(in.deserialize(buf, 16));
    EXPECT_EQ(0x010301u, in.m_iSrtVersion);
    EXPECT_EQ(0xBFu, in.m_iSrtFlags);
    EXPECT_EQ(0x00780078u, in.m_iSrtTsbpd);
    EXPECT_EQ(9u, in.m_iSrtReserved);
}

}  // namespace
