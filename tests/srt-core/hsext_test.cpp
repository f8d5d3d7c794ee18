// SRT handshake extension blocks against hand-made wire images, the
// reading tables, the HSREQ/HSRSP negotiation, legacy SRT messages,
// key-material states, the cookie and peer cache entries.
#include <arpa/inet.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"
#include "srtcore/md5.h"

// Tests the SRT handshake extensions word by word: what a connection writes into a conclusion
// packet and what it accepts when it reads hand-built ones. Small helpers turn packets into byte
// lists or block texts, and texts into blocks that are joined and put into a packet, so writing
// and reading are checked separately. Further tests call the request, response and key-state
// handlers directly and look at the latencies, states and peer fields they leave behind. Where a
// test both sets options and opens the connection, the options come first. The function declared
// here takes one step along a block chain per call.
int nextHandshakeExtensionBlock(const uint32_t* begin, size_t remaining, size_t& out_len, const uint32_t*& out_next);

namespace
{
using namespace coretest;

// Each round skips blanks and reads at most two hex digits, and %n tells how many characters to
// move on. The loop ends at the end of the text or at the first character that is no hex digit, so
// expected bytes can be grouped freely with spaces.
std::vector<uint8_t> hex(const char* text)
{
    std::vector<uint8_t> out;
    unsigned v;
    int n;
    while (sscanf(text, " %2x%n", &v, &n) == 1)
    {
        out.push_back(uint8_t(v));
        text += n;
    }
    return out;
}

// The fixed handshake record takes 48 bytes, 12 words of 4, and the extension blocks follow it.
// The packet must hold at least the record, or the start iterator would lie past the end.
std::vector<uint8_t> extBytes(const CPacket& p)
{
    std::vector<uint8_t> w = wireBytes(p);
    return std::vector<uint8_t>(w.begin() + 48, w.end());
}

// Text of the first block with command `cmd` ("" when none).
std::string blockText(const CPacket& p, int cmd)
{
    const std::vector<uint32_t> w = payloadWords(p);
    // A block starts with a header word: command in the upper 16 bits, number of data words in the
    // lower 16. Adding 1 for the header moves on even for a block without data, so the walk ends.
    // It relies on the lengths being right, as in packets the writer built.
    for (size_t i = 12; i < w.size(); i += 1 + (w[i] & 0xFFFF))
    {
        if (int(w[i] >> 16) != cmd)
            continue;
        std::string s;
        for (size_t k = 0; k < (w[i] & 0xFFFF); ++k)
            for (int b = 0; b < 4; ++b)
            {
                // Text is packed with its first character in the lowest byte: "abcd" is the word
                // 0x64636261.
                const char c = char((w[i + 1 + k] >> (8 * b)) & 0xFF);
                // The last word is filled up with zero bytes, which must not become part of the
                // text.
                if (c)
                    s.push_back(c);
            }
        return s;
    }
    return "";
}

// Options have to be set before this call, because it opens the caller itself. It returns void
// since the ASSERT macros need that, and a failed assertion ends this helper but not the test that
// called it.
void buildConclusion(CUDT& caller, CPacket& pkt, bool expect_ok = true)
{
    caller.open();
    CHandShake hs = conclusion(300, 1000);
    makeHsPacket(pkt, size_t(caller.maxPayloadSize()));
    ASSERT_EQ(expect_ok, caller.createSrtHandshake(pkt, hs, SRT_CMD_HSREQ, SRT_CMD_KMREQ, nullptr, 0));
}

TEST(SrtCoreHsExt, ConclusionWithHsreqSidAndSmoother)
{
    CUDT caller;
    caller.setOpt(SRTO_STREAMID, "abcdefg", 7);
    CPacket pkt;
    buildConclusion(caller, pkt);
    // In network order the characters of a word appear reversed, so "abcd" is sent as 64 63 62 61.
    // The seven characters of the stream ID need two words and one zero byte; "bbr|type=1" has ten
    // and needs three words and two zero bytes.
    const std::vector<uint8_t> want = hex(
        "00 01 00 03  00 01 03 01  00 00 00 3f  00 78 00 00"   // HSREQ: 1.3.1, flags, 120 << 16
        "00 05 00 02  64 63 62 61  00 67 66 65"                // SID abcdefg
        "00 06 00 03  7c 72 62 62  65 70 79 74  00 00 31 3d"); // SMOOTHER bbr|type=1
    EXPECT_EQ(want, extBytes(pkt));
    const std::vector<uint8_t> w = wireBytes(pkt);
    // Bytes 4 to 7 are the type word of the record. SID and SMOOTHER have no flags of their own
    // here: the one CONFIG bit, 4, announces both, and with HSREQ, 1, that makes 5.
    EXPECT_EQ(hex("00 00 00 05"), std::vector<uint8_t>(w.begin() + 4, w.begin() + 8));   // HSREQ | CONFIG
}

TEST(SrtCoreHsExt, SmootherTextCarriesBbrRates)
{
    CUDT caller;
    int init = 3000, min = 800;
    caller.setOpt(SRTO_BBR_INIT_RATE, &init, 4);
    caller.setOpt(SRTO_BBR_MIN_RATE, &min, 4);
    CPacket pkt;
    buildConclusion(caller, pkt);
    // The whole string is compared, so the order init, min, type is part of the expectation. A
    // rate that was not set leaves no entry, as the plain "bbr|type=1" of the test above shows.
    EXPECT_EQ("bbr|init=3000|min=800|type=1", blockText(pkt, SRT_CMD_SMOOTHER));

    // The live controller sends its bare name, without a "|" and parameters.
    CUDT live;
    live.setOpt(SRTO_SMOOTHER, "live", 4);
    CPacket p2;
    buildConclusion(live, p2);
    EXPECT_EQ("live", blockText(p2, SRT_CMD_SMOOTHER));
}

TEST(SrtCoreHsExt, FilterBlockFromTheInitiator)
{
    registerTestFilter();
    CUDT caller;
    caller.setOpt(SRTO_PACKETFILTER, "testfec,cols:10", 15);
    CPacket pkt;
    buildConclusion(caller, pkt);
    EXPECT_EQ("testfec,cols:10", blockText(pkt, SRT_CMD_FILTER));
    const std::vector<uint8_t> e = extBytes(pkt);
    // SMOOTHER (3 words + header) follows HSREQ; FILTER: 15 bytes in 4 words.
    EXPECT_EQ(hex("00 07 00 04"), std::vector<uint8_t>(e.begin() + 32, e.begin() + 36));
}

TEST(SrtCoreHsExt, StreamIdWriterLimit)
{
    // The rows lie on both sides of half the maximum payload. With an MSS of 1500 the payload is
    // 1500 - 44 = 1456, half is 728, and 727 passes while 728 fails. With 1000 it is 956 and 478,
    // so 477 is the longest that fits.
    struct
    {
        int mss;
        size_t len;
        bool ok;
    } cases[] = {{1500, 727, true}, {1500, 728, false}, {1000, 477, true}, {1000, 478, false}};
    for (auto& c : cases)
    {
        CUDT caller;
        caller.setOpt(SRTO_MMS, &c.mss, 4);
        const std::string sid(c.len, 's');
        // The 477 and 478 byte texts go through the option whole. The longer ones are cut to 512
        // here and replaced by the full text below.
        caller.setOpt(SRTO_STREAMID, sid.data(), int(sid.size()) > 512 ? 512 : int(sid.size()));
        if (c.len > 512)
        {
            // Above the option's own limit: put it in place directly.
            caller.setStreamIDText(sid);
        }
        CPacket pkt;
        buildConclusion(caller, pkt, c.ok);
        if (c.ok)
            EXPECT_EQ(sid, blockText(pkt, SRT_CMD_SID));
    }
}

TEST(SrtCoreHsExt, PassphraseCallerCannotBuildAndResponderSendsErrorKmrsp)
{
    CUDT caller;
    caller.setOpt(SRTO_PASSPHRASE, "0123456789", 10);
    CPacket pkt;
    // With a passphrase but no key material handed over (nullptr, 0), the KMREQ block cannot be
    // written and the whole build has to fail, rather than send a conclusion without it.
    buildConclusion(caller, pkt, false);

    FakeRegistry reg;
    // Here the listener has a secret and the caller has none. The connection is still accepted,
    // and the mismatch shows in the two key states and in the KMRSP block.
    Listening L(reg, [](CUDT& u) { u.setOpt(SRTO_PASSPHRASE, "0123456789", 10); });
    ASSERT_EQ(URQ_CONCLUSION, L.answer());
    ASSERT_TRUE(L.accepted);
    EXPECT_EQ(SRT_KM_S_NOSECRET, L.accepted->crypter()->sndKmState());
    EXPECT_EQ(SRT_KM_S_UNSECURED, L.accepted->crypter()->rcvKmState());
    Datagram d;
    ASSERT_TRUE(L.peer.recv(d, 2000));
    // Guards the index below: size() is unsigned, so size() - 2 on a shorter list would wrap
    // round.
    ASSERT_GE(d.words.size(), 2u);
    // The KMRSP block is the last in the chain, so it is read from the end: a header announcing
    // one word, then that word. Its value 0 is the state UNSECURED, the same as the receiving
    // state checked above.
    EXPECT_EQ(uint32_t(SRT_CMD_KMRSP) << 16 | 1, d.words[d.words.size() - 2]);
    EXPECT_EQ(0u, d.words.back());
    // The answer uses the request's flag names: the KMREQ bit also announces a KMRSP block. The
    // mask cuts off the upper half of the word, which carries the key length code.
    EXPECT_EQ(uint32_t(HS_EXT_HSREQ | HS_EXT_KMREQ | HS_EXT_CONFIG), d.words[1] & 0xFFFF);
}

TEST(SrtCoreHsExt, BlockWalk)
{
    // Two blocks: a complete SID with one data word, then a SMOOTHER whose header promises more
    // than the array holds.
    const uint32_t area[] = {uint32_t(5) << 16 | 1, 0x61, uint32_t(6) << 16 | 3, 0, 0};
    size_t len = 99;
    const uint32_t* next = area;
    // With nothing left, the function returns NONE and clears both outputs. The start values 99
    // and area are there to show that it really writes them.
    EXPECT_EQ(SRT_CMD_NONE, nextHandshakeExtensionBlock(area, 0, len, next));
    EXPECT_EQ(nullptr, next);
    EXPECT_EQ(0u, len);
    EXPECT_EQ(SRT_CMD_SID, nextHandshakeExtensionBlock(area, 5, len, next));
    EXPECT_EQ(1u, len);
    // The next block starts after the header and one data word, hence area + 2.
    EXPECT_EQ(area + 2, next);
    // The SMOOTHER block claims 3 words but only 2 remain.
    len = 7;
    const uint32_t* n2 = area;
    // A block that is cut short also gives NONE, but leaves both outputs as they were. The return
    // value alone therefore does not tell the end of the chain from a damaged one; the next
    // pointer does, being null at the end and unchanged here.
    EXPECT_EQ(SRT_CMD_NONE, nextHandshakeExtensionBlock(area + 2, 3, len, n2));
    EXPECT_EQ(7u, len);
    EXPECT_EQ(area, n2);
    EXPECT_EQ(SRT_CMD_SID, nextHandshakeExtensionBlock(area, 2, len, next));
    // The block fills the two remaining words exactly, so it is returned and the null pointer
    // already says that no other follows.
    EXPECT_EQ(nullptr, next);
}

// ---------------------------------------------------------------- reading

const uint32_t HSREQ_FLAGS = 0x3F;   // TSBPD both ways, crypt, drop, NAK, rexmit

// In the latency word the upper half is the sender's own receiving delay and the lower half the
// delay it proposes for the other side. The default thus says 120 ms for itself and proposes
// nothing.
std::vector<uint32_t> hsreqBlock(uint32_t version = 0x010301, uint32_t flags = HSREQ_FLAGS,
                                 uint32_t latency = 120u << 16)
{
    return {uint32_t(SRT_CMD_HSREQ) << 16 | 3, version, flags, latency};
}

// The length is rounded up to whole words: "ab" takes one, ten characters take three. An empty
// text gives a header with length 0.
std::vector<uint32_t> textBlock(int cmd, const std::string& text)
{
    std::vector<uint32_t> w{uint32_t(cmd) << 16 | uint32_t((text.size() + 3) / 4)};
    for (size_t i = 0; i < (text.size() + 3) / 4; ++i)
    {
        uint32_t v = 0;
        for (size_t b = 0; b < 4 && i * 4 + b < text.size(); ++b)
            v |= uint32_t(uint8_t(text[i * 4 + b])) << (8 * b);
        // The cast to uint8_t before widening keeps a character above 0x7F from being
        // sign-extended over the other bytes of the word.
        w.push_back(v);
    }
    return w;
}

// Blocks are whole words, so they can be put one after another in the given order without padding.
std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts)
{
    std::vector<uint32_t> out;
    for (auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct ReadCase
{
    const char* name;
    const char* agent_smoother;   // nullptr: default (bbr)
    // Goes into the record's type field as it is, independent of the blocks, so a row can announce
    // a block that is not in the chain.
    int32_t type_flags;
    std::vector<uint32_t> blocks;
    bool ok;
};

TEST(SrtCoreHsExt, InterpretTable)
{
    const std::string sid512(512, 'q');
    // The block length counts words, so 516 bytes, or 129 words, is the shortest text above the
    // 512-byte limit that the reader can tell apart from it.
    const std::string sid516(516, 'q');
    const std::string long_text = "bbr|" + std::string(520, 'x');
    // A missing SMOOTHER block counts as bbr: a bbr agent accepts it and a live agent does not.
    // When the block is there, the part before "|" has to match the agent's controller, while
    // rates behind it may differ. SMOOTHER and FILTER may appear once, and a SID needs at least
    // one word. A block that is announced but missing, HSREQ or KMREQ, does not make the reading
    // fail; a chain with no flags set does.
    const ReadCase cases[] = {
        {"hsreq only, bbr agent", nullptr, HS_EXT_HSREQ, hsreqBlock(), true},
        {"no extension flags", nullptr, 0, hsreqBlock(), false},
        {"hsreq too short", nullptr, HS_EXT_HSREQ, {uint32_t(1) << 16 | 2, 0x010301, HSREQ_FLAGS}, false},
        {"flags announce hsreq, only a sid", nullptr, HS_EXT_HSREQ | HS_EXT_CONFIG, textBlock(SRT_CMD_SID, "ab"),
         true},
        {"sid 512 bytes", nullptr, HS_EXT_HSREQ | HS_EXT_CONFIG, cat({hsreqBlock(), textBlock(SRT_CMD_SID, sid512)}),
         true},
        {"sid 516 bytes", nullptr, HS_EXT_HSREQ | HS_EXT_CONFIG, cat({hsreqBlock(), textBlock(SRT_CMD_SID, sid516)}),
         false},
        {"sid 0 words", nullptr, HS_EXT_HSREQ | HS_EXT_CONFIG, cat({hsreqBlock(), {uint32_t(5) << 16}}), false},
        {"live agent, bbr peer", "live", HS_EXT_HSREQ | HS_EXT_CONFIG,
         cat({hsreqBlock(), textBlock(SRT_CMD_SMOOTHER, "bbr|type=1")}), false},
        {"bbr agent, live peer", nullptr, HS_EXT_HSREQ | HS_EXT_CONFIG,
         cat({hsreqBlock(), textBlock(SRT_CMD_SMOOTHER, "live")}), false},
        {"bbr agent, bbr rates", nullptr, HS_EXT_HSREQ | HS_EXT_CONFIG,
         cat({hsreqBlock(), textBlock(SRT_CMD_SMOOTHER, "bbr|init=3000|type=1")}), true},
        {"live agent, no smoother", "live", HS_EXT_HSREQ, hsreqBlock(), false},
        {"live agent, live peer", "live", HS_EXT_HSREQ | HS_EXT_CONFIG,
         cat({hsreqBlock(), textBlock(SRT_CMD_SMOOTHER, "live")}), true},
        {"smoother repeated", nullptr, HS_EXT_HSREQ | HS_EXT_CONFIG,
         cat({hsreqBlock(), textBlock(SRT_CMD_SMOOTHER, "bbr"), textBlock(SRT_CMD_SMOOTHER, "bbr")}), false},
        {"smoother text above 512 bytes", nullptr, HS_EXT_HSREQ | HS_EXT_CONFIG,
         cat({hsreqBlock(), textBlock(SRT_CMD_SMOOTHER, long_text)}), false},
        {"filter repeated", nullptr, HS_EXT_HSREQ | HS_EXT_CONFIG,
         cat({hsreqBlock(), textBlock(SRT_CMD_FILTER, "testfec"), textBlock(SRT_CMD_FILTER, "testfec")}), false},
        {"filter unknown type", nullptr, HS_EXT_HSREQ | HS_EXT_CONFIG,
         cat({hsreqBlock(), textBlock(SRT_CMD_FILTER, "nosuch")}), false},
        {"peer version 1.2.9", nullptr, HS_EXT_HSREQ, hsreqBlock(0x010209), false},
        {"peer stream api", nullptr, HS_EXT_HSREQ, hsreqBlock(0x010301, HSREQ_FLAGS | 0x40), false},
        {"kmreq flag, chain without KM block", nullptr, HS_EXT_HSREQ | HS_EXT_KMREQ, hsreqBlock(), true},
    };
    // The rows with "testfec" need the type to be known, so that the repeated block is what gets
    // refused and not the name, as happens with "nosuch".
    registerTestFilter();
    for (const ReadCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        CUDT agent;
        if (c.agent_smoother)
            agent.setOpt(SRTO_SMOOTHER, c.agent_smoother, -1);
        // A value to recognise later: if a refused handshake had stored its stream ID, this text
        // would be gone.
        agent.setOpt(SRTO_STREAMID, "before", 6);
        agent.open();
        agent.setHandshakeSide(HSD_RESPONDER);
        CPacket pkt;
        makeHsPacket(pkt, 2000);
        CHandShake hs = conclusion(300, 1000);
        hs.m_iType = c.type_flags;
        setExtension(pkt, hs, c.blocks);
        pkt.m_iTimeStamp = 1000;
        uint32_t km[CUDT::HS_EXT_BUFFER_WORDS];
        // Passed by pointer together with the buffer, so it is set to the full size, counted in
        // words, again for each row.
        size_t kml = CUDT::HS_EXT_BUFFER_WORDS;
        EXPECT_EQ(c.ok, agent.interpretSrtHandshake(hs, pkt, km, &kml));
        if (!c.ok)
        {
            // A rejected handshake changes no setting.
            EXPECT_EQ("before", agent.streamID());
            // processSrtMsg_HSREQ on its own sets this time before its checks, as HsreqTable
            // shows. A handshake refused by the complete reader must nevertheless end with 0 here.
            EXPECT_EQ(0u, agent.rcvPeerStartTime());
            EXPECT_EQ(c.agent_smoother ? c.agent_smoother : "bbr", agent.smoother().selected_name());
            EXPECT_EQ("", agent.filterConfig());
        }
    }
}

TEST(SrtCoreHsExt, AcceptedHandshakeSetsStreamIdAndNoControllerTakesBbr)
{
    CUDT agent;
    // With no controller chosen and no SMOOTHER block from the peer, a successful reading has to
    // settle on bbr.
    agent.smoother().setSelector(Smoother::NONE);
    agent.open();
    CPacket pkt;
    makeHsPacket(pkt, 2000);
    CHandShake hs = conclusion(300, 1000);
    hs.m_iType = HS_EXT_HSREQ | HS_EXT_CONFIG;
    setExtension(pkt, hs, cat({hsreqBlock(), textBlock(SRT_CMD_SID, "abcdefg")}));
    // The chain has no key material, so the key buffer and its length may be null.
    EXPECT_TRUE(agent.interpretSrtHandshake(hs, pkt, nullptr, nullptr));
    EXPECT_EQ("abcdefg", agent.streamID());
    EXPECT_EQ("bbr", agent.smoother().selected_name());

    // Version 0 after a version-5 peer record: rejected.
    agent.responseRecord().m_iVersion = 5;
    CHandShake v0;
    EXPECT_FALSE(agent.interpretSrtHandshake(v0, pkt, nullptr, nullptr));
    agent.responseRecord().m_iVersion = 4;
    // The same handshake and packet pass once the stored record says version 4, so the record
    // decides and not the new handshake.
    EXPECT_TRUE(agent.interpretSrtHandshake(v0, pkt, nullptr, nullptr));
}

TEST(SrtCoreHsExt, FilterMerge)
{
    registerTestFilter();
    struct
    {
        const char* own;
        const char* peer;
        HandshakeSide side;
        bool rdv;
        bool ok;
        const char* result;
    } cases[] = {
        {"testfec,cols:10,rows:5", "testfec,cols:20,layout:even", HSD_RESPONDER, false, true,
         "testfec,cols:10,layout:even,rows:5"},
        {"testfec,cols:10,rows:5", "testfec,cols:20,layout:even", HSD_INITIATOR, false, true,
         "testfec,cols:20,layout:even,rows:5"},
        {"", "testfec,cols:20", HSD_RESPONDER, false, true, "testfec,cols:20"},
        {"testfec,cols:10", "testfec,cols:20", HSD_RESPONDER, true, false, "testfec,cols:10"},
        {"testfec", "testfec,type:adaptive", HSD_RESPONDER, false, true, "testfec,type:adaptive"},
        {"testfec", "testfec,type:other", HSD_RESPONDER, false, false, "testfec"},
    };
    for (auto& c : cases)
    {
        CUDT u;
        if (*c.own)
            u.setOpt(SRTO_PACKETFILTER, c.own, int(strlen(c.own)));
        const uint8_t r = c.rdv;
        u.setOpt(SRTO_RENDEZVOUS, &r, 1);
        u.setHandshakeSide(c.side);
        // In the first two rows cols differs: the responder keeps its own 10 and the initiator
        // takes the peer's 20. Keys set on one side, rows and layout, are joined in, and the
        // result lists the keys in alphabetical order. In rendezvous neither side has precedence,
        // so the difference is refused. After a refusal the connection's own text is unchanged.
        EXPECT_EQ(c.ok, u.checkApplyFilterConfig(c.peer)) << c.own << " + " << c.peer;
        EXPECT_EQ(c.result, u.filterConfig());
    }
}

// ---------------------------------------------------------------- HSREQ / HSRSP

TEST(SrtCoreNegotiation, LatencyExchangeVersion5)
{
    // Initiator: 120 / 0.
    CUDT init;
    init.open();
    uint32_t w[3];
    // Both the capacity and the return value count words, while the process functions below take
    // their length in bytes: 3 words there are 12.
    ASSERT_EQ(3u, init.fillSrtHandshake(w, 3, SRT_CMD_HSREQ, 5));
    EXPECT_EQ(120u << 16, w[2]);

    // Responder: 200 / 300.
    CUDT resp;
    int rl = 200, pl = 300;
    resp.setOpt(SRTO_RCVLATENCY, &rl, 4);
    resp.setOpt(SRTO_PEERLATENCY, &pl, 4);
    resp.open();
    EXPECT_EQ(SRT_CMD_HSRSP, resp.processSrtMsg_HSREQ(w, 12, 1000, 5));
    // A side keeps the larger of its own value and the proposed one. For receiving that is 200
    // against the lower half, 0; for the peer it is 300 against the upper half, 120.
    EXPECT_EQ(200, resp.rcvLatency());
    EXPECT_EQ(300, resp.peerLatency());
    uint32_t a[3];
    ASSERT_EQ(3u, resp.fillSrtHandshake(a, 3, SRT_CMD_HSRSP, 5));
    EXPECT_EQ(200u << 16 | 300u, a[2]);
    EXPECT_EQ(0x03u, a[1] & 0x03u);

    // NONE means that no further message is due: the response ends the exchange.
    EXPECT_EQ(SRT_CMD_NONE, init.processSrtMsg_HSRSP(a, 12, 1000, 5));
    // The halves change places on the way: the responder's peer latency, 300, becomes the
    // initiator's receiving latency, and the responder's receiving latency, 200, its peer latency.
    EXPECT_EQ(300, init.rcvLatency());
    EXPECT_EQ(200, init.peerLatency());
    EXPECT_TRUE(init.peerTsbPd());
}

TEST(SrtCoreNegotiation, HsreqTable)
{
    struct
    {
        const char* name;
        bool tsbpd;
        uint32_t minver;
        int hsv;
        uint32_t version, flags, latency;
        size_t len;
        int result;
        int rcv_delay;
    } cases[] = {
        {"no TSBPD-snd keeps the option", true, 0x010000, 5, 0x010301, 0x02, 500u << 16 | 500, 12, SRT_CMD_HSRSP, 120},
        {"TSBPD-snd raises", true, 0x010000, 5, 0x010301, 0x03, 0u << 16 | 500, 12, SRT_CMD_HSRSP, 500},
        {"TSBPD off ignores the proposal", false, 0x010000, 5, 0x010301, 0x03, 500, 12, SRT_CMD_HSRSP, 120},
        {"1.2.9 in version 5", true, 0x010000, 5, 0x010209, 0x03, 0, 12, SRT_CMD_REJECT, 120},
        {"1.3.0 in version 4", true, 0x010000, 4, 0x010300, 0x03, 0, 12, SRT_CMD_REJECT, 120},
        {"too old for the minimum", true, 0x010400, 5, 0x010301, 0x03, 0, 12, SRT_CMD_REJECT, 120},
        {"stream API peer", true, 0x010000, 5, 0x010301, 0x43, 0, 12, SRT_CMD_REJECT, 120},
        {"7 bytes", true, 0x010000, 5, 0x010301, 0x03, 0, 7, SRT_CMD_NONE, 120},
        {"8 bytes: no latency word read", true, 0x010000, 5, 0x010301, 0x03, 900, 8, SRT_CMD_HSRSP, 120},
    };
    for (auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CUDT r;
        const uint8_t t = c.tsbpd;
        r.setOpt(SRTO_TSBPD, &t, 1);
        int mv = int(c.minver);
        r.setOpt(SRTO_MINVERSION, &mv, 4);
        r.open();
        // The words after `len` bytes must not be read: poison them.
        uint32_t w[4] = {c.version, c.flags, c.latency, 0xDEAD};
        if (c.len < 12)
            w[2] = 0xFFFFFFFF;
        EXPECT_EQ(c.result, r.processSrtMsg_HSREQ(w, c.len, 1000, c.hsv));
        EXPECT_EQ(c.rcv_delay, r.rcvLatency());
        EXPECT_NE(0u, r.rcvPeerStartTime());   // set before any check
    }
}

TEST(SrtCoreNegotiation, HsrspDropsTooLateFlagTowardsOldPeers)
{
    for (uint32_t pv : {0x010007u, 0x010008u})
    {
        CUDT r;
        r.open();
        // The request does not carry flag 0x08 itself, so finding it in the response shows that
        // the peer's version decides it and that it is no echo. It is sent from 1.0.8 on.
        uint32_t w[3] = {pv, 0x10, 0};
        r.processSrtMsg_HSREQ(w, 12, 1000, 4);
        uint32_t a[3];
        ASSERT_EQ(3u, r.fillSrtHandshake(a, 3, SRT_CMD_HSRSP, 4));
        EXPECT_EQ(pv > 0x010007u, (a[1] & 0x08u) != 0) << std::hex << pv;
    }
    CUDT none;
    uint32_t a[3];
    EXPECT_EQ(0u, none.fillSrtHandshake(a, 3, SRT_CMD_HSRSP, 5));   // no HSREQ read yet
    // Two words are too little room for a message of three, so nothing is written.
    EXPECT_EQ(0u, none.fillSrtHandshake(a, 2, SRT_CMD_HSREQ, 5));
}

// ---------------------------------------------------------------- legacy messages

TEST(SrtCoreLegacy, MessagesTable)
{
    CUDT u;
    u.open();
    u.responseRecord().m_iVersion = 4;
    CPacket p;
    uint32_t w[3] = {0x010200, 0x03, 100};
    const int32_t subtype5 = 5;
    p.pack(UMSG_EXT, &subtype5, w, 12);
    // Subtype 5, the SID command in a handshake, is no legacy message, and false says that it was
    // not handled.
    EXPECT_FALSE(u.processSrtMsg(&p));

    // Filter message 7 with 1: filter off, ARQ always.
    u.setFilterActive(true);
    uint32_t one = 1;
    const int32_t st7 = 7;
    p.pack(UMSG_EXT, &st7, &one, 4);
    EXPECT_TRUE(u.processSrtMsg(&p));
    EXPECT_FALSE(u.filterActive());
    EXPECT_EQ(2, u.arqLevel());
    // Without payload: handled, nothing read.
    p.pack(UMSG_EXT, &st7, nullptr, 0);
    p.setLength(0);
    EXPECT_TRUE(u.processSrtMsg(&p));

    // Version 4 HSREQ from 1.2.0: accepted, latency taken.
    const int32_t st1 = 1;
    p.pack(UMSG_EXT, &st1, w, 12);
    EXPECT_TRUE(u.processSrtMsg(&p));
    EXPECT_EQ(0x010200u, u.peerSrtVersion());

    // A refused version-4 HSREQ changes nothing.
    CUDT v;
    v.open();
    v.responseRecord().m_iVersion = 4;
    uint32_t bad[3] = {0x010300, 0x03, 500};
    p.pack(UMSG_EXT, &st1, bad, 12);
    // True means handled, not accepted: version 1.3.0 in handshake version 4 is refused, yet the
    // message needs no other handler. The fields below tell the two apart.
    EXPECT_TRUE(v.processSrtMsg(&p));
    EXPECT_EQ(0u, v.peerSrtVersion());
    EXPECT_EQ(0u, v.rcvPeerStartTime());

    // After a version-5 handshake a legacy HSREQ is ignored.
    CUDT five;
    five.open();
    five.responseRecord().m_iVersion = 5;
    p.pack(UMSG_EXT, &st1, w, 12);
    EXPECT_TRUE(five.processSrtMsg(&p));
    EXPECT_EQ(0u, five.rcvPeerStartTime());
}

// ---------------------------------------------------------------- encryption control

TEST(SrtCoreCrypto, KmrspStates)
{
    struct
    {
        std::vector<uint32_t> content;
        size_t bytes;
        SRT_KM_STATE snd, rcv;
    } cases[] = {
        {{3}, 4, SRT_KM_S_NOSECRET, SRT_KM_S_UNSECURED},  {{4}, 4, SRT_KM_S_BADSECRET, SRT_KM_S_BADSECRET},
        {{0}, 4, SRT_KM_S_UNSECURED, SRT_KM_S_NOSECRET},  {{7}, 4, SRT_KM_S_NOSECRET, SRT_KM_S_NOSECRET},
        {{1, 2}, 8, SRT_KM_S_BADSECRET, SRT_KM_S_BADSECRET}, {{}, 0, SRT_KM_S_SECURED, SRT_KM_S_SECURED},
        {{1, 2}, 6, SRT_KM_S_NOSECRET, SRT_KM_S_NOSECRET},
        {{1, 2, 3}, 9, SRT_KM_S_BADSECRET, SRT_KM_S_BADSECRET},
    };
    for (auto& c : cases)
    {
        // States stay in the object, so each row starts with a fresh one. It has no connection
        // behind it, just the ID 5.
        CCryptoControl cc(nullptr, 5);
        std::vector<uint32_t> buf = c.content;
        // The return value is -1 in each row, even when the states end as SECURED, so the outcome
        // has to be read from the states. For the empty row the data pointer may be null.
        EXPECT_EQ(-1, cc.processSrtMsg_KMRSP(buf.data(), c.bytes, 5));
        EXPECT_EQ(c.snd, cc.sndKmState()) << c.bytes;
        EXPECT_EQ(c.rcv, cc.rcvKmState()) << c.bytes;
    }
    CCryptoControl cc(nullptr, 5);
    EXPECT_EQ("processSrtMsg_KMRSP: cmd=4(KMRSP) len=4 KmState: SND=UNSECURED RCV=UNSECURED",
              cc.FormatKmMessage("processSrtMsg_KMRSP", 4, 4));
    cc.updateKmState(3, 1);
    EXPECT_EQ(SRT_KM_S_SECURING, cc.sndKmState());
    cc.updateKmState(3, 1);
    EXPECT_EQ(SRT_KM_S_SECURING, cc.sndKmState());
    EXPECT_EQ("??? (7)", KmStateStr(SRT_KM_STATE(7)));
    EXPECT_EQ("%5:", cc.CONID());
    EXPECT_EQ("", CCryptoControl(nullptr, 0).CONID());
}

TEST(SrtCoreCrypto, KeyLengthAdoption)
{
    // The code in the upper half of the type word is the key length divided by 8: 3 gives 24 and 4
    // gives 32. Codes 0, 1 and 5 name no key length and change nothing. A sender that has set a
    // length keeps it, as the row with 16 and code 4 shows.
    struct
    {
        int own;
        bool sender;
        int enc;
        int result;
    } cases[] = {{0, false, 3, 24}, {16, true, 4, 16}, {16, false, 4, 32}, {16, false, 5, 16}, {16, false, 1, 16},
                 {16, false, 0, 16}};
    for (auto& c : cases)
    {
        CUDT u;
        u.setOpt(SRTO_PBKEYLEN, &c.own, 4);
        const uint8_t s = c.sender;
        u.setOpt(SRTO_SENDER, &s, 1);
        u.checkUpdateCryptoKeyLen("processConnectResponse", c.enc << 16);
        int v = 0, len = 4;
        u.getOpt(SRTO_PBKEYLEN, &v, len);
        EXPECT_EQ(c.result, v) << c.own << " " << c.enc;
    }
    CUDT u;
    int v = 1, len = 4;
    for (SRT_SOCKOPT o : {SRTO_KMSTATUS, SRTO_SNDKMSTATUS, SRTO_RCVKMSTATUS})
    {
        // Set to 1 before each call, so that the 0 below must come from getOpt.
        v = 1;
        u.getOpt(o, &v, len);
        EXPECT_EQ(0, v);
    }
}

// ---------------------------------------------------------------- cookie and cache entries

TEST(SrtCoreCookie, BakeAndEntries)
{
    CUDT u;
    u.open();
    sockaddr_in a = loopback(5000, "192.168.1.2");
    const sockaddr* sa = reinterpret_cast<const sockaddr*>(&a);
    const int32_t c1 = u.bake(sa);
    EXPECT_EQ(c1, u.bake(sa));
    // The cookie the text 192.168.1.2:5000:0 gives (minute 0, distractor as
    // it stands), and a different one when that is to be avoided.
    const int32_t c2 = u.bake(sa, c1);
    EXPECT_NE(c1, c2);
    // The third argument shifts the minute that goes into the cookie, so the same address gives
    // another value.
    EXPECT_NE(u.bake(sa, 0, -1), u.bake(sa));

    unsigned char d[16];
    CMD5::compute("", d);
    EXPECT_EQ(0xd4, d[0]);
    EXPECT_EQ(0x7e, d[15]);

    CInfoBlock e4, e6;
    sockaddr_in ten = loopback(1, "10.0.0.1");
    CInfoBlock::convert(reinterpret_cast<sockaddr*>(&ten), AF_INET, e4.m_piIP);
    e4.m_iIPversion = AF_INET;
    EXPECT_EQ(int(e4.m_piIP[0]), e4.getKey());
    e6 = e4;
    e6.m_iIPversion = AF_INET6;
    // The address words are equal here and the versions differ, so equality must look at both.
    EXPECT_FALSE(e4 == e6);
    e6.m_piIP[0] = 0xFFFFFFFF;
    e6.m_piIP[1] = 2;
    // The IPv6 key is the sum of the address words with wrap-around: 0xFFFFFFFF + 2 gives 1. The
    // remaining words add nothing, as they come from a converted IPv4 address.
    EXPECT_EQ(1, e6.getKey());
    // clone() hands over a new object that the caller has to delete, which the unique_ptr does.
    std::unique_ptr<CInfoBlock> c(e4.clone());
    EXPECT_TRUE(*c == e4);
}

}  // namespace
