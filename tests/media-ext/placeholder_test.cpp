// Protocol and demuxer lists of the build, the placeholder records and
// their registration entry points, as another native component uses them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "ffmpeg_log_capture.hpp"
#include "outside_protocol.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavformat/vyxplaceholder.h>
#include <libavutil/error.h>
}

// Checks the protocol and demuxer lists of the build, and how placeholder entries behave before
// and after another component registers its own record. The library's protocol records are read
// and written through OutsideProtocol, so the two layouts must agree. Registration changes state
// for the whole process: once vyxio is registered it opens, so the tests that expect it to be
// refused have to run earlier, as they do in declaration order.
extern "C" const OutsideProtocol **ffurl_get_protocols(const char *whitelist, const char *blacklist);

namespace {

// The list ends with a null entry, and the array belongs to the caller. The names are copied out
// before it is freed; a null list gives an empty vector.
std::vector<std::string> protocol_names() {
    std::vector<std::string> names;
    const OutsideProtocol **list = ffurl_get_protocols(nullptr, nullptr);
    for (int i = 0; list && list[i]; i++)
        names.push_back(list[i]->name);
    av_freep(&list);
    return names;
}

TEST(Lists, ProtocolsInLookupOrderWithSrtLast) {
    const std::vector<std::string> expected = {
        "async", "cache", "data", "ffrtmphttp", "file", "ftp", "hls", "http", "httpproxy",
        "https", "vyxhttphook", "vyxfilehook", "vyxlongurl", "vyxmediadatasource",
        "vyxsegment", "vyxtcphook", "vyxio", "pipe", "prompeg", "rtmp", "rtmpt", "tee",
        "tcp", "tls", "udp", "udplite", "srt"};
    // Compared position by position, so a reordered list fails as well as a missing or added name.
    // The 27 names here are also the count that the wrong-size test expects.
    EXPECT_EQ(protocol_names(), expected);
}

TEST(Lists, Demuxers) {
    std::vector<std::string> names;
    void *it = nullptr;
    // The iterator keeps its place in the opaque pointer, which must start as null, and returns
    // null after the last demuxer.
    while (const AVInputFormat *f = av_demuxer_iterate(&it))
        names.push_back(f->name);
    const std::vector<std::string> expected = {
        "aac", "concat", "data", "flac", "flv", "live_flv", "hls",
        "mov,mp4,m4a,3gp,3g2,mj2", "mp3", "mpeg", "mpegts", "mpegvideo"};
    EXPECT_EQ(names, expected);
    // These five have registration entry points, yet a lookup by name must not find them.
    for (const char *hidden : {"vyxlivehook", "vyxswitch", "vyxdash", "vyxioproxy", "vyxofflinehook"})
        EXPECT_EQ(av_find_input_format(hidden), nullptr) << hidden;
}

// Returns only the result of the open. After a failure pb is null, which avio_closep accepts, so
// one close serves both outcomes.
int open_url(const char *url) {
    AVIOContext *pb = nullptr;
    int ret = avio_open2(&pb, url, AVIO_FLAG_READ, nullptr, nullptr);
    avio_closep(&pb);
    return ret;
}

// A placeholder has no read operation, so the framework refuses to open it
// for reading before its open (which answers -1) is reached.
constexpr int kPlaceholderOpenError = AVERROR(EIO);

TEST(Placeholders, UnregisteredProtocolsFailToOpen) {
    // Has to exist before the opens, since their messages are what is checked.
    morvu::test::FFmpegLogCapture log;
    EXPECT_EQ(open_url("vyxlongurl:http://127.0.0.1/x"), kPlaceholderOpenError);
    EXPECT_EQ(open_url("vyxmediadatasource:12345"), kPlaceholderOpenError);
    EXPECT_EQ(open_url("vyxhttphook:http://127.0.0.1/"), kPlaceholderOpenError);
    EXPECT_EQ(open_url("vyxsegment:0"), kPlaceholderOpenError);
    EXPECT_TRUE(log.contains("Impossible to open the 'vyxlongurl' protocol for reading"));
    // Nothing serves the srt scheme in the framework build alone.
    EXPECT_EQ(open_url("srt://127.0.0.1:9"), AVERROR_PROTOCOL_NOT_FOUND);
    EXPECT_TRUE(log.contains("srt protocol is not available"));
}

// Nothing resets this count, so the expected 1 relies on a single open having gone through
// outside_open.
std::atomic<int> g_outside_opens{0};

// The URL arrives with its scheme, so the first 6 characters are compared: "vyxio:stream-1"
// passes, another scheme gives EINVAL.
int outside_open(void *, const char *url, int, AVDictionary **) {
    g_outside_opens++;
    return std::strncmp(url, "vyxio:", 6) == 0 ? 0 : AVERROR(EINVAL);
}
// Gives the same 5 bytes on every call and never reports an end, so a reader must ask for a fixed
// amount. A buffer under 5 bytes is refused, not partly filled.
int outside_read(void *, unsigned char *buf, int size) {
    static const char text[] = "hello";
    if (size < 5)
        return AVERROR(EINVAL);
    std::memcpy(buf, text, 5);
    return 5;
}
int outside_close(void *) { return 0; }

// The entry points share one signature per kind, which lets the tests loop over them in a table.
typedef int (*RegisterProtocol)(struct URLProtocol *, int);
typedef int (*RegisterDemuxer)(AVInputFormat *, int);

const RegisterProtocol kProtocolEntryPoints[] = {
    vyxav_register_async_protocol, vyxav_register_vyxmediadatasource_protocol,
    vyxav_register_vyxhttphook_protocol, vyxav_register_vyxfilehook_protocol,
    vyxav_register_vyxlongurl_protocol, vyxav_register_vyxsegment_protocol,
    vyxav_register_vyxtcphook_protocol, vyxav_register_vyxio_protocol};
const RegisterDemuxer kDemuxerEntryPoints[] = {
    vyxav_register_vyxlivehook_demuxer, vyxav_register_vyxswitch_demuxer,
    vyxav_register_vyxdash_demuxer, vyxav_register_vyxioproxy_demuxer,
    vyxav_register_vyxofflinehook_demuxer};

TEST(Placeholders, RecordsOfTheWrongSizeAreRefusedWhole) {
    // The buffer is larger than the biggest size tried, 208. If a record were copied from it, its
    // pointers would be 0xee bytes, and the later opens and list walks would run into them.
    unsigned char junk[256];
    std::memset(junk, 0xee, sizeof(junk));
    morvu::test::FFmpegLogCapture log;
    for (RegisterProtocol reg : kProtocolEntryPoints)
        for (int size : {0, 199, 208, -1})
            EXPECT_EQ(reg(reinterpret_cast<struct URLProtocol *>(junk), size), -1) << size;
    for (RegisterDemuxer reg : kDemuxerEntryPoints)
        for (int size : {0, 168, 175, 184})
            EXPECT_EQ(reg(reinterpret_cast<AVInputFormat *>(junk), size), -1) << size;
    // Inside a string literal ## is ordinary text, so the message carries it as it stands. It is
    // the same line for each protocol and does not tell which one refused.
    EXPECT_TRUE(log.contains("vyxav_register_##x##_protocol: ABI mismatch.\n"));
    EXPECT_TRUE(log.contains("vyxav_register_##x##_demuxer: ABI mismatch.\n"));
    // Nothing was copied: the placeholders still refuse, the lists still work.
    EXPECT_EQ(open_url("vyxio:anything"), kPlaceholderOpenError);
    EXPECT_EQ(protocol_names().size(), 27u);
    EXPECT_EQ(protocol_names().front(), "async");
}

TEST(Placeholders, RegisteredProtocolServesItsScheme) {
    // Value initialisation leaves the callbacks that are not set here null.
    static const OutsideProtocol outside = [] {
        OutsideProtocol p{};
        p.name = "vyxio";
        p.url_open2 = outside_open;
        p.url_read = outside_read;
        p.url_close = outside_close;
        return p;
    }();
    // The entry point takes a non-const pointer, so it gets a copy and the constant record stays
    // as it is.
    OutsideProtocol copy = outside;
    // The size passed is that of the local description; a result of 0 shows that it equals the
    // size the library expects.
    ASSERT_EQ(vyxav_register_vyxio_protocol(reinterpret_cast<struct URLProtocol *>(&copy), (int)sizeof(copy)), 0);

    AVIOContext *pb = nullptr;
    ASSERT_EQ(avio_open2(&pb, "vyxio:stream-1", AVIO_FLAG_READ, nullptr, nullptr), 0);
    EXPECT_EQ(g_outside_opens.load(), 1);
    unsigned char buf[8] = {};
    // Asks for exactly the 5 bytes that one outside_read call delivers.
    EXPECT_EQ(avio_read(pb, buf, 5), 5);
    EXPECT_EQ(std::string((char *)buf, 5), "hello");
    avio_closep(&pb);
    // The other placeholders are untouched.
    EXPECT_EQ(open_url("vyxtcphook:x"), kPlaceholderOpenError);
}

TEST(Placeholders, RegisteredDemuxerRecordIsCopiedWhole) {
    AVInputFormat fmt{};
    fmt.name = "vyxdash";
    fmt.long_name = "outside dash";
    EXPECT_EQ(vyxav_register_vyxdash_demuxer(&fmt, (int)sizeof(fmt)), 0);
    // Still not in the demuxer list.
    EXPECT_EQ(av_find_input_format("vyxdash"), nullptr);
}

}  // namespace
