// Connection object options: the table's edge cases, refusals by state,
// unreadable options, short lengths, the accepted copy and the stream id.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_fixture.h"

namespace
{
using coretest::FakeRegistry;

// Drives CUDT's option setters and getters through accepted values, refused values and read-backs.
// Calls that may be refused run inside a lambda whose CUDTException becomes major*1000+minor, so
// 5003 is major 5, minor 3, and 0 means nothing was thrown. Integer options go through small
// wrappers; text, boolean and struct options mostly call setOpt and getOpt directly, since the
// length passed is part of what is tested. Steps on one object build on each other, so their order
// matters.
int errOf(const std::function<void()>& f)
{
    try
    {
        f();
    }
    catch (CUDTException& e)
    {
        return e.getMajor() * 1000 + e.getMinor();
    }
    return 0;
}

int setInt(CUDT& u, SRT_SOCKOPT o, int v)
{
    return errOf([&] { u.setOpt(o, &v, sizeof v); });
}

int getInt(CUDT& u, SRT_SOCKOPT o)
{
    // A getter that wrote nothing would leave -12345 behind, which no test here expects. A refused
    // read throws out of this function instead of returning a code.
    int v = -12345, len = sizeof v;
    u.getOpt(o, &v, len);
    return v;
}

struct IntCase
{
    SRT_SOCKOPT opt;
    int value;
    int err;        // 0 accepted, else major*1000+minor
    int readback;   // value read back afterwards (when err 0 and checked)
    // False leaves an accepted value unread, as for the two SRTO_OHEADBW limits.
    bool check;
};

TEST(SrtCoreOptions, IntegerTableEdgeCases)
{
    // Most rows sit on either side of a limit: SRTO_MMS refuses 75 and takes 76, SRTO_OHEADBW
    // refuses 4 and 101 but takes 5 and 100. SRTO_FC is adjusted instead: 10 is accepted and reads
    // back as 32, though 0 is refused.
    const IntCase cases[] = {
        {SRTO_MMS, 70, 5003, 0, false},
        {SRTO_MMS, 75, 5003, 0, false},
        {SRTO_MMS, 76, 0, 76, true},
        {SRTO_FC, 10, 0, 32, true},
        {SRTO_FC, 0, 5003, 0, false},
        {SRTO_UPTTL, 0, 5003, 0, false},
        {SRTO_UPTTL, 256, 5003, 0, false},
        {SRTO_UPTTL, -1, 0, -1, true},
        {SRTO_UPTTL, 255, 0, 255, true},
        {SRTO_OHEADBW, 4, 5003, 0, false},
        {SRTO_OHEADBW, 101, 5003, 0, false},
        {SRTO_OHEADBW, 5, 0, 0, false},
        {SRTO_OHEADBW, 100, 0, 0, false},
        {SRTO_PBKEYLEN, 17, 5003, 0, false},
        {SRTO_PBKEYLEN, 24, 0, 24, true},
        {SRTO_PAYLOADSIZE, 1457, 5003, 0, false},
        {SRTO_PAYLOADSIZE, -1, 5003, 0, false},
        {SRTO_PAYLOADSIZE, 1456, 0, 1456, true},
        {SRTO_TRANSTYPE, 3, 5003, 0, false},
        {SRTO_SNDBUF, 0, 5003, 0, false},
        {SRTO_RCVBUF, 0, 5003, 0, false},
        {SRTO_INITSEQ, 1, 5003, 0, false},
        {SRTO_SOCKSTATE, 1, 5003, 0, false},
        {SRTO_PEERSRTVERSION, 1, 5003, 0, false},
        {SRT_SOCKOPT(57), 1, 5003, 0, false},
        {SRT_SOCKOPT(62), 1, 5003, 0, false},
    };
    for (const IntCase& c : cases)
    {
        // A new object per row keeps an accepted value, such as the MSS of 76, from influencing
        // later rows.
        CUDT u;
        SCOPED_TRACE(::testing::Message() << "opt " << c.opt << " value " << c.value);
        EXPECT_EQ(c.err, setInt(u, c.opt, c.value));
        if (c.err == 0 && c.check)
            EXPECT_EQ(c.readback, getInt(u, c.opt));
    }
}

TEST(SrtCoreOptions, BufferSizesFollowMss)
{
    {
        // The UDP buffer is raised to the MSS in force when set.
        CUDT u;
        ASSERT_EQ(0, setInt(u, SRTO_UDPSNDBUF, 1400));
        EXPECT_EQ(1500, getInt(u, SRTO_UDPSNDBUF));
        // With the MSS at 1000 first, a UDP buffer of 1400 is stored as given. That buffer then
        // holds the MSS down: setting 1500 is accepted but reads back as 1400.
        ASSERT_EQ(0, setInt(u, SRTO_MMS, 1000));
        ASSERT_EQ(0, setInt(u, SRTO_UDPSNDBUF, 1400));
        ASSERT_EQ(0, setInt(u, SRTO_MMS, 1500));
        EXPECT_EQ(1400, getInt(u, SRTO_MMS));
    }
    {
        CUDT u;
        // The receive buffer reads back in whole units of 1472 bytes with a floor of 32 units, so
        // 1 becomes 47104, and 47104 itself is kept.
        ASSERT_EQ(0, setInt(u, SRTO_RCVBUF, 1));
        EXPECT_EQ(32 * 1472, getInt(u, SRTO_RCVBUF));
        ASSERT_EQ(0, setInt(u, SRTO_RCVBUF, 47104));
        EXPECT_EQ(32 * 1472, getInt(u, SRTO_RCVBUF));
        ASSERT_EQ(0, setInt(u, SRTO_FC, 100000));
        // 16000000 / 1472 is about 10869.6 and is rounded down to 10869 units, well under the
        // window of 100000 packets.
        ASSERT_EQ(0, setInt(u, SRTO_RCVBUF, 16000000));
        EXPECT_EQ(10869 * 1472, getInt(u, SRTO_RCVBUF));
        // Now the window is the smaller limit: the same request is cut from 10869 units to 5000.
        ASSERT_EQ(0, setInt(u, SRTO_FC, 5000));
        ASSERT_EQ(0, setInt(u, SRTO_RCVBUF, 16000000));
        EXPECT_EQ(5000 * 1472, getInt(u, SRTO_RCVBUF));
    }
}

TEST(SrtCoreOptions, TextOptions)
{
    CUDT u;
    // Passphrase: 9 bytes refused, 0 clears, 100 with len 100 refused.
    const char pw[] = "0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij0123456789abcdefghij";
    // The length argument decides how much of the 100-character literal is used, so one literal
    // serves for 9, 10, 0 and 100.
    EXPECT_EQ(5003, errOf([&] { u.setOpt(SRTO_PASSPHRASE, pw, 9); }));
    EXPECT_EQ(0, errOf([&] { u.setOpt(SRTO_PASSPHRASE, pw, 10); }));
    EXPECT_EQ(10, u.passphraseLen());
    EXPECT_EQ(0, errOf([&] { u.setOpt(SRTO_PASSPHRASE, pw, 0); }));
    EXPECT_EQ(0, u.passphraseLen());
    EXPECT_EQ(5003, errOf([&] { u.setOpt(SRTO_PASSPHRASE, pw, 100); }));

    // Smoother: vod is file; xyz keeps the selection.
    EXPECT_EQ(0, errOf([&] { u.setOpt(SRTO_SMOOTHER, "vod", -1); }));
    EXPECT_EQ(5003, errOf([&] { u.setOpt(SRTO_SMOOTHER, "xyz", 3); }));
    char name[16];
    int len = sizeof name;
    u.getOpt(SRTO_SMOOTHER, name, len);
    EXPECT_STREQ("file", name);
    // len goes in as the room available and comes out as the text length without the NUL. Passing
    // that 4 back as room is refused, because "file" needs a fifth byte for its NUL.
    EXPECT_EQ(4, len);
    len = 4;
    EXPECT_EQ(5003, errOf([&] { u.getOpt(SRTO_SMOOTHER, name, len); }));

    // Stream id: 512 bytes by option, read back needs room for the NUL.
    std::string sid(512, 'x');
    EXPECT_EQ(0, errOf([&] { u.setOpt(SRTO_STREAMID, sid.data(), 512); }));
    EXPECT_EQ(5003, errOf([&] { u.setOpt(SRTO_STREAMID, sid.data(), 513); }));
    // Refused here, although SRTO_SMOOTHER accepted -1 above. The read-back below shows that
    // neither refusal changed the stored id.
    EXPECT_EQ(5003, errOf([&] { u.setOpt(SRTO_STREAMID, sid.data(), -1); }));
    std::vector<char> out(600);
    len = 512;
    EXPECT_EQ(5003, errOf([&] { u.getOpt(SRTO_STREAMID, out.data(), len); }));
    len = 513;
    u.getOpt(SRTO_STREAMID, out.data(), len);
    EXPECT_EQ(512, len);
    EXPECT_EQ(sid, std::string(out.data()));

    // NAK frequency text.
    struct
    {
        // In these rows the multiplier is the whole part, raised to 1 for "0.5"; the factor is 2
        // when there is a fraction and 0 when there is none.
        const char* text;
        int mult, factor;
    } nak[] = {{"3", 3, 0}, {"1.5", 1, 2}, {"2.7", 2, 2}, {"0.5", 1, 2}};
    for (auto& n : nak)
    {
        ASSERT_EQ(0, errOf([&] { u.setOpt(SRTO_NACK_FQ, n.text, int(strlen(n.text) + 1)); }));
        EXPECT_EQ(n.mult, u.nakRttMultiplier()) << n.text;
        EXPECT_EQ(n.factor, u.nakRttVarFactor()) << n.text;
    }
    // Without its NUL within len the text is refused and nothing changes.
    EXPECT_EQ(5003, errOf([&] { u.setOpt(SRTO_NACK_FQ, "7", 1); }));
    // The 1 comes from the last table row, "0.5"; a parsed "7" would show here.
    EXPECT_EQ(1, u.nakRttMultiplier());
}

TEST(SrtCoreOptions, TransTypeAndKeyMaterialPeriods)
{
    CUDT u;
    // One option sets several others: type 2 turns SRTO_TSBPD off and the message API on, and
    // selects a 1316-byte payload and "bbr". Type 1 afterwards replaces the smoother and puts the
    // payload size back to 0.
    ASSERT_EQ(0, setInt(u, SRTO_TRANSTYPE, 2));
    EXPECT_EQ(0, getInt(u, SRTO_TSBPD));
    char b = 0;
    int len = 1;
    u.getOpt(SRTO_MESSAGEAPI, &b, len);
    EXPECT_EQ(1, b);
    EXPECT_EQ(1316, getInt(u, SRTO_PAYLOADSIZE));
    EXPECT_EQ("bbr", u.smoother().selected_name());
    ASSERT_EQ(0, setInt(u, SRTO_TRANSTYPE, 1));
    EXPECT_EQ("file", u.smoother().selected_name());
    EXPECT_EQ(0, getInt(u, SRTO_PAYLOADSIZE));

    // Set first because the pre-announce limit follows from it: (0x1000 - 1) / 2 = 0x7FF, so
    // exactly half, 0x800, is already too much.
    ASSERT_EQ(0, setInt(u, SRTO_KMREFRESHRATE, 0x1000));
    EXPECT_EQ(5003, setInt(u, SRTO_KMPREANNOUNCE, 0x800));
    EXPECT_EQ(0, setInt(u, SRTO_KMPREANNOUNCE, 0x7FF));
}

TEST(SrtCoreOptions, FilterLowersPayloadSize)
{
    coretest::registerTestFilter();
    CUDT u;
    // Starting at 1456 makes the filter's cost visible: it takes 4 bytes, leaving 1452, which is
    // also the new upper limit.
    ASSERT_EQ(0, setInt(u, SRTO_PAYLOADSIZE, 1456));
    const char f[] = "testfec,cols:10";
    ASSERT_EQ(0, errOf([&] { u.setOpt(SRTO_PACKETFILTER, f, int(strlen(f))); }));
    EXPECT_EQ(1452, getInt(u, SRTO_PAYLOADSIZE));
    EXPECT_EQ(5003, setInt(u, SRTO_PAYLOADSIZE, 1456));
    EXPECT_EQ(0, setInt(u, SRTO_PAYLOADSIZE, 1452));
    EXPECT_EQ(5003, errOf([&] { u.setOpt(SRTO_PACKETFILTER, "nosuch", 6); }));
    // The refused "nosuch" leaves the earlier configuration in place, parameters included.
    EXPECT_EQ(f, u.filterConfig());
}

TEST(SrtCoreOptions, ReadingRefusalsAndShortLengths)
{
    CUDT u;
    linger_rec l;
    int len = 4;
    EXPECT_EQ(5003, errOf([&] { u.getOpt(SRTO_CLOSELINGER, &l, len); }));
    len = 8;
    u.getOpt(SRTO_CLOSELINGER, &l, len);
    EXPECT_EQ(1, l.l_onoff);
    EXPECT_EQ(180, l.l_linger);

    // Reading these option numbers gives minor code 0, unlike the 5003 for a length that is too
    // short.
    for (int o : {10, 11, 24, 25, 26, 37, 38, 39, 42, 50, 53, 54, 55, 56, 61, 70})
    {
        int v = 0;
        len = sizeof v;
        EXPECT_EQ(5000, errOf([&] { u.getOpt(SRT_SOCKOPT(o), &v, len); })) << o;
    }

    // A value shorter than the option's type is refused, nothing stored.
    int16_t small = 200;
    EXPECT_EQ(5003, errOf([&] { u.setOpt(SRTO_FC, &small, 2); }));
    EXPECT_EQ(25600, getInt(u, SRTO_FC));
    int32_t bw32 = 5;
    EXPECT_EQ(5003, errOf([&] { u.setOpt(SRTO_MAXBW, &bw32, 4); }));
    int v = 0;
    len = 2;
    EXPECT_EQ(5003, errOf([&] { u.getOpt(SRTO_MMS, &v, len); }));

    // Booleans by length: 1 byte, 4-byte int, anything else false.
    const uint8_t one = 1;
    u.setOpt(SRTO_RENDEZVOUS, &one, 1);
    char b = 0;
    len = 1;
    u.getOpt(SRTO_RENDEZVOUS, &b, len);
    EXPECT_EQ(1, b);
    const uint16_t two = 1;
    // The option is true at this point, so reading false proves that the 2-byte value was stored
    // as false and not ignored.
    u.setOpt(SRTO_RENDEZVOUS, &two, 2);
    u.getOpt(SRTO_RENDEZVOUS, &b, len);
    EXPECT_EQ(0, b);
}

TEST(SrtCoreOptions, RefusalsByState)
{
    CUDT u;
    u.open();
    // Once opened: (5, 1).
    EXPECT_EQ(5001, setInt(u, SRTO_MMS, 1400));
    EXPECT_EQ(5001, setInt(u, SRTO_SNDBUF, 100000));
    EXPECT_EQ(5001, setInt(u, SRTO_UPTTL, 10));
    // Latency can still be changed after opening, unlike the three options above.
    EXPECT_EQ(0, setInt(u, SRTO_LATENCY, 200));

    // Broken: (2, 1), also for options that need no state.
    u.setBroken();
    EXPECT_EQ(2001, setInt(u, SRTO_SNDTIMEOUT, 10));
    EXPECT_EQ(2001, setInt(u, SRTO_CONNTIMEO, 10));
}

TEST(SrtCoreOptions, StreamIdCallsAndAcceptedCopy)
{
    FakeRegistry reg;
    CUDT l;
    l.setSocketID(77);
    // The static calls receive only a socket id, so the object must be registered as 77 before
    // they run; 78 stays unknown and gives false or an empty string.
    reg.add(&l);
    EXPECT_FALSE(CUDT::setstreamid(78, "x"));
    // This call stops at 511 characters, one fewer than SRTO_STREAMID accepts.
    EXPECT_FALSE(CUDT::setstreamid(77, std::string(512, 'a')));
    EXPECT_TRUE(CUDT::setstreamid(77, std::string(511, 'a')));
    EXPECT_EQ(std::string(511, 'a'), CUDT::getstreamid(77));
    EXPECT_EQ("", CUDT::getstreamid(78));
    EXPECT_EQ("%77:", l.CONID());

    coretest::registerTestFilter();
    // The results of these calls are not checked here; a refused value would show up as a mismatch
    // on the copy below.
    setInt(l, SRTO_BBR_INIT_RATE, 3000);
    setInt(l, SRTO_BBR_MIN_RATE, 800);
    setInt(l, SRTO_SRTO_BBR_FB_FQ, 7);
    l.setOpt(SRTO_NACK_FQ, "3", 2);
    setInt(l, SRTO_REUSE_MUX, 1);
    l.setOpt(SRTO_PACKETFILTER, "testfec", 7);
    l.setOpt(SRTO_PASSPHRASE, "0123456789ab", 12);
    l.setOpt(SRTO_SMOOTHER, "live", 4);

    CUDT a(l);
    EXPECT_EQ(3000, a.bbrInitRate());
    EXPECT_EQ(800, a.bbrMinRate());
    EXPECT_EQ(7, a.sackFrequency());
    EXPECT_EQ(3, a.nakRttMultiplier());
    EXPECT_EQ(0, a.nakRttVarFactor());
    EXPECT_EQ(1, a.reuseMux());
    EXPECT_EQ("testfec", a.filterConfig());
    EXPECT_EQ(12, a.passphraseLen());
    EXPECT_EQ("live", a.smoother().selected_name());
    // The stream id is left out of the copy, even though the source object still holds its 511
    // characters.
    EXPECT_EQ("", a.streamID());
}

}  // namespace
