// The engine's hooks in the media framework's hook context: the context
// handed to the input as "vyxapplication", statistics folded from events,
// and forwarding to the process-wide inject callback. Events are raised
// through the framework's own senders, as the protocols raise them.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.hpp"
#include "player/ff_ffplay.h"
#include "player/ff_hooks.h"
#include "player/ff_stream.h"

extern "C" {
#include <libavformat/application.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

namespace {

// The payload is copied because the sender may keep its record on the stack, gone once the
// callback returns. size is stored as passed, apart from bytes, which stays empty when data is
// null.
struct Forwarded {
    void *opaque;
    int what;
    size_t size;
    std::vector<uint8_t> bytes;
};

std::vector<Forwarded> g_forwarded;
// Returned by recording_inject for every event, so a test can tell a forwarded call from one that
// was answered with the default 0.
int g_answer = 0;

constexpr int32_t kDnsAnswer = 7;
// The rate travels as an integer in thousandths: 1250 comes out of the query as 1.25.
constexpr int32_t kRateAnswer = 1250;

// Stands in for the host bridge: records every call and answers the two
// queries by writing into the record.
int recording_inject(void *opaque, int what, void *data, size_t size)
{
    Forwarded f{opaque, what, size, {}};
    if (data)
        f.bytes.assign(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    // The copy is stored before the answer is written, so the recorded bytes show the request as
    // the hook sent it.
    g_forwarded.push_back(f);
    if (what == FFP_EVENT_QUERY_DNS || what == FFP_EVENT_QUERY_PLAYBACK_RATE) {
        auto *q = static_cast<AVAppQueryRecord *>(data);
        q->answered = 1;
        q->answer_int1 = what == FFP_EVENT_QUERY_DNS ? kDnsAnswer : kRateAnswer;
    }
    return g_answer;
}

// Reads a field by its byte offset, which pins the record layout the host sees instead of trusting
// the struct declaration. memcpy avoids an unaligned access, since the byte vector is not typed as
// T.
template <typename T>
T at(const std::vector<uint8_t> &bytes, size_t offset)
{
    T v;
    EXPECT_LE(offset + sizeof(v), bytes.size());
    memcpy(&v, bytes.data() + offset, sizeof(v));
    return v;
}

// Writes a field at a raw offset; the caller must keep offset plus sizeof(T) inside the record.
template <typename T>
void put(uint8_t *record, size_t offset, T v)
{
    memcpy(record + offset, &v, sizeof(v));
}

// A stream layer whose close does nothing, for tests that pretend a stream
// is open by setting ffp->is.
void close_nothing(FFPlayer *, StreamState *) {}
const FFStreamLayer kDummyLayer = {nullptr, close_nothing};
// A non-null marker that makes ffp->is look open. It points to nothing and must not be
// dereferenced, which works because close_nothing ignores its arguments.
StreamState *const kOpenStream = reinterpret_cast<StreamState *>(0x1);

// Just their addresses matter, as distinct opaque values; the integers are not read.
int host_a, host_b, host_c;

// Tells a missing option, "(absent)", from one that was set for a null context, "0".
std::string vyxapplication_option(FFPlayer *ffp)
{
    AVDictionaryEntry *e = av_dict_get(ffp->format_opts, "vyxapplication", nullptr, 0);
    return e ? e->value : "(absent)";
}

// The option carries the pointer as signed decimal text of 64 bits, so the expected text is built
// through the same signed conversion.
std::string address_text(const void *p)
{
    return std::to_string(static_cast<int64_t>(reinterpret_cast<intptr_t>(p)));
}

class Hooks : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_forwarded.clear();
        g_answer = 0;
        // The inject callback and the stream layer are process-wide, so TearDown puts both back
        // for the tests that follow.
        ffp_global_set_inject_callback(recording_inject);
        previous_layer_ = ffp_set_stream_layer(&kDummyLayer);
        ffp = ffp_create();
        ASSERT_NE(ffp, nullptr);
    }
    void TearDown() override
    {
        // The player goes while the dummy layer is still installed, because a test may leave
        // ffp->is at the marker, which a real close would dereference.
        ffp_destroy_p(&ffp);
        ffp_set_stream_layer(previous_layer_);
        ffp_global_set_inject_callback(nullptr);
        g_forwarded.clear();
    }
    // The player with its inject opaque set, as the host bridge leaves it
    // before preparing.
    AVApplicationContext *attach(void *opaque = &host_a)
    {
        // The context is read back after the call, since each call installs a new one; a pointer
        // taken earlier is not the current one any more.
        ffp_set_inject_opaque(ffp, opaque);
        return ffp->app_ctx;
    }

    FFPlayer *ffp = nullptr;
    const FFStreamLayer *previous_layer_ = nullptr;
};

TEST_F(Hooks, ContextAndOptionAppearWithTheFirstInjectOpaque)
{
    // Creating a player makes no context; the first inject opaque does.
    EXPECT_EQ(ffp->app_ctx, nullptr);
    EXPECT_EQ(vyxapplication_option(ffp), "(absent)");

    EXPECT_EQ(ffp_set_inject_opaque(ffp, &host_a), nullptr);
    AVApplicationContext *ctx = ffp->app_ctx;
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(vyxapplication_option(ffp), address_text(ctx));
    // The context points to the player, not to the host's object. The hooks look up the inject
    // opaque through the player, so a later change reaches contexts that already exist.
    EXPECT_EQ(ctx->opaque, ffp);
    EXPECT_EQ(ctx->reserved0, nullptr);
    EXPECT_EQ(ctx->dash_audio_recv_buffer_size, 0);
    EXPECT_EQ(ctx->dash_video_recv_buffer_size, 0);
    EXPECT_EQ(ctx->func_on_app_event, &app_event_hook);
    EXPECT_EQ(ctx->func_on_dns_event, &dns_event_hook);
    EXPECT_EQ(ctx->func_did_keyframe_decode, &keyframe_decode_hook);
    EXPECT_EQ(ctx->func_on_rtmp_event, &rtmp_event_hook);
    EXPECT_EQ(ctx->func_on_app_query, &query_hook);
    EXPECT_EQ(ctx->func_did_tcp_connect_ip_port, &tcp_connected_hook);
}

TEST_F(Hooks, NullPlayerIsRefused)
{
    EXPECT_EQ(ffp_set_inject_opaque(nullptr, &host_a), nullptr);
    EXPECT_EQ(ffp_set_vyxio_inject_opaque(nullptr, &host_a), nullptr);
}

TEST_F(Hooks, VyxioInjectOpaqueIsOnlyStored)
{
    // The setter returns the value it replaces, null the first time and then &host_a. Unlike
    // ffp_set_inject_opaque it builds no context.
    EXPECT_EQ(ffp_set_vyxio_inject_opaque(ffp, &host_a), nullptr);
    EXPECT_EQ(ffp_set_vyxio_inject_opaque(ffp, &host_b), &host_a);
    EXPECT_EQ(ffp->vyxio_inject_opaque, &host_b);
    EXPECT_EQ(ffp->app_ctx, nullptr);
    EXPECT_EQ(ffp->inject_opaque, nullptr);
}

TEST_F(Hooks, SettingAgainGivesANewContextAndReturnsThePreviousOpaque)
{
    attach(&host_a);
    EXPECT_EQ(ffp_set_inject_opaque(ffp, &host_b), &host_a);
    AVApplicationContext *ctx = ffp->app_ctx;
    ASSERT_NE(ctx, nullptr);
    // The option follows the context, so an input opened now uses it.
    EXPECT_EQ(vyxapplication_option(ffp), address_text(ctx));
    EXPECT_EQ(ctx->func_on_rtmp_event, &rtmp_event_hook);

    av_application_rtmp_did_recv_1st_vpacket(ctx);
    ASSERT_EQ(g_forwarded.size(), 1u);
    EXPECT_EQ(g_forwarded[0].opaque, &host_b);
    EXPECT_EQ(ffp_set_inject_opaque(ffp, &host_c), &host_b);
}

TEST_F(Hooks, ContextThatCannotBeAllocatedLeavesOptionZeroAndNoHooks)
{
    attach(&host_a);
    av_max_alloc(96);  // below the size of a context, above the option texts
    void *prev = ffp_set_inject_opaque(ffp, &host_b);
    // The allocation limit is process-wide, so it is lifted before the checks, which allocate as
    // well.
    av_max_alloc(INT_MAX);
    EXPECT_EQ(prev, &host_a);
    EXPECT_EQ(ffp->app_ctx, nullptr);
    EXPECT_EQ(vyxapplication_option(ffp), "0");
    // The new opaque is taken even though its context failed, which is why the next call returns
    // &host_b.
    EXPECT_EQ(ffp->inject_opaque, &host_b);

    // A later attempt that succeeds brings the context back.
    EXPECT_EQ(ffp_set_inject_opaque(ffp, &host_c), &host_b);
    ASSERT_NE(ffp->app_ctx, nullptr);
    EXPECT_EQ(vyxapplication_option(ffp), address_text(ffp->app_ctx));
}

TEST_F(Hooks, TrafficEventsCountBytesAndAreForwarded)
{
    AVApplicationContext *ctx = attach();
    int url_context;

    // The record passed on has the object pointer at offset 0, the byte count at 8 and the last
    // backlog at 20, making 24 bytes. The 17 given here is the backlog of kind OTHER.
    av_application_did_io_tcp_read(ctx, &url_context, 1000, 17, AVAPP_IO_KIND_OTHER);
    EXPECT_EQ(ffp->stat.byte_count, 1000);
    EXPECT_EQ(ffp->stat.tcp_read_sampler.last_profile_quantity, 1000);
    ASSERT_EQ(g_forwarded.size(), 1u);
    const Forwarded &f = g_forwarded[0];
    EXPECT_EQ(f.opaque, &host_a);
    EXPECT_EQ(f.what, AVAPP_EVENT_IO_TRAFFIC);
    EXPECT_EQ(f.size, 24u);
    EXPECT_EQ(at<void *>(f.bytes, 0), &url_context);
    EXPECT_EQ(at<int32_t>(f.bytes, 8), 1000);
    EXPECT_EQ(at<int32_t>(f.bytes, 20), 17);

    // The push into g_forwarded may move its elements, so f must not be used from here on. The
    // count adds up over I/O kinds: 1000 + 234 = 1234.
    av_application_did_io_tcp_read(ctx, &url_context, 234, 0, AVAPP_IO_KIND_DASH_VIDEO);
    EXPECT_EQ(ffp->stat.byte_count, 1234);
    EXPECT_EQ(g_forwarded.size(), 2u);
}

TEST_F(Hooks, TrafficEventWithoutPositiveBytesIsForwardedButNotCounted)
{
    AVApplicationContext *ctx = attach();
    int url_context;
    av_application_did_io_tcp_read(ctx, &url_context, 500, 0, AVAPP_IO_KIND_OTHER);
    // Let the clock move on, so that a sampler update of 0 bytes would show.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A full copy, compared byte by byte below, so that a change in any sampler field is noticed
    // and not just one in the last quantity.
    const SDL_SpeedSampler2 sampler = ffp->stat.tcp_read_sampler;
    g_forwarded.clear();

    for (int32_t bytes : {0, -5}) {
        SCOPED_TRACE(bytes);
        // The TCP sender never reports an empty read; a protocol filling the
        // record itself can.
        AVAppIoTrafficRecord rec;
        memset(&rec, 0, sizeof(rec));
        rec.obj = &url_context;
        rec.bytes = bytes;
        rec.dash_audio_backlog = rec.dash_video_backlog = rec.other_backlog = -1;
        av_application_on_io_traffic(ctx, &rec);
        // Still the 500 from the first read: 0 and -5 are neither added nor subtracted.
        EXPECT_EQ(ffp->stat.byte_count, 500);
        EXPECT_EQ(memcmp(&sampler, &ffp->stat.tcp_read_sampler, sizeof(sampler)), 0);
        ASSERT_EQ(g_forwarded.size(), 1u);
        EXPECT_EQ(g_forwarded[0].what, AVAPP_EVENT_IO_TRAFFIC);
        EXPECT_EQ(g_forwarded[0].size, 24u);
        EXPECT_EQ(at<int32_t>(g_forwarded[0].bytes, 8), bytes);
        g_forwarded.clear();
    }
}

TEST_F(Hooks, AsyncStatisticStoresTheCacheValues)
{
    AVApplicationContext *ctx = attach();
    // Four different values show which field goes where; the first one, 11, is not among the
    // stored statistics.
    AVAppAsyncStatisticRecord rec = {11, 22, 33, 44};
    av_application_on_async_statistic(ctx, &rec);
    EXPECT_EQ(ffp->stat.buf_backwards, 22);
    EXPECT_EQ(ffp->stat.buf_forwards, 33);
    EXPECT_EQ(ffp->stat.buf_capacity, 44);
    ASSERT_EQ(g_forwarded.size(), 1u);
    EXPECT_EQ(g_forwarded[0].what, AVAPP_EVENT_ASYNC_STATISTIC);
    EXPECT_EQ(g_forwarded[0].size, 32u);

    // Smaller values follow to show that each event overwrites the last, with no sum or maximum
    // kept.
    AVAppAsyncStatisticRecord later = {0, 1, 2, 3};
    av_application_on_async_statistic(ctx, &later);
    EXPECT_EQ(ffp->stat.buf_backwards, 1);
    EXPECT_EQ(ffp->stat.buf_forwards, 2);
    EXPECT_EQ(ffp->stat.buf_capacity, 3);
}

// A 456-byte SRT statistics record with a distinct value in every field the
// player reads; the doubles have fractions that truncation must drop.
std::vector<uint8_t> srt_record(int32_t timestamp)
{
    // The filler byte is nonzero, so a field read from the wrong offset gives a wrong value and
    // not an innocent zero.
    std::vector<uint8_t> r(456, 0xA5);
    put<int32_t>(r.data(), 0, timestamp);
    put<int64_t>(r.data(), 8, 9876543210123LL);
    put<int64_t>(r.data(), 32, 111222333444LL);
    put<int32_t>(r.data(), 44, -7);
    put<int32_t>(r.data(), 60, 42);
    put<int64_t>(r.data(), 104, 5555555555LL);
    // The fractions tell truncation from rounding: 12345.9 must become 12345 and 37.9 must become
    // 37, where rounding would give 12346 and 38.
    put<double>(r.data(), 224, 12.3459);   // x1000 = 12345.9
    put<double>(r.data(), 376, 37.9);
    put<double>(r.data(), 448, 0.01239);   // x10000 = 123.9
    return r;
}

TEST_F(Hooks, SrtStatisticsAreCopiedFromTheRecord)
{
    AVApplicationContext *ctx = attach();
    std::vector<uint8_t> rec = srt_record(12345);
    // The sender gets a bare pointer and supplies the size of 456 itself, so the buffer must be
    // that long.
    av_application_on_srt_event(ctx, rec.data());

    EXPECT_EQ(ffp->srt_timestamp, 12345);
    EXPECT_EQ(ffp->stat.srt_msg_time_stamp, 9876543210123LL);
    EXPECT_EQ(ffp->stat.srt_pkt_recv_total, 111222333444LL);
    EXPECT_EQ(ffp->stat.srt_pkt_recv_loss_total, -7);
    EXPECT_EQ(ffp->stat.srt_pkt_recv_drop_total, 42);
    EXPECT_EQ(ffp->stat.srt_byte_recv_total, 5555555555LL);
    EXPECT_EQ(ffp->stat.srt_recv_rate_kbps, 12345);
    EXPECT_EQ(ffp->stat.srt_rtt_ms, 37);
    EXPECT_EQ(ffp->stat.srt_loss_ratio, 123);

    ASSERT_EQ(g_forwarded.size(), 1u);
    EXPECT_EQ(g_forwarded[0].opaque, &host_a);
    EXPECT_EQ(g_forwarded[0].what, AVAPP_EVENT_SRT_STATISTIC);
    EXPECT_EQ(g_forwarded[0].size, 456u);
    // Comparing all the bytes shows that the host gets the whole record unchanged, including the
    // fields the player does not read.
    EXPECT_EQ(g_forwarded[0].bytes, rec);
}

TEST_F(Hooks, StopClearsAPositiveSrtTimestamp)
{
    AVApplicationContext *ctx = attach();
    std::vector<uint8_t> rec = srt_record(777);
    av_application_on_srt_event(ctx, rec.data());
    ffp->is = kOpenStream;
    // The reset depends on the sign: 777 goes back to 0, while the -3 sent next survives the same
    // call.
    ffp_stop_l(ffp);
    EXPECT_EQ(ffp->srt_timestamp, 0);

    rec = srt_record(-3);
    av_application_on_srt_event(ctx, rec.data());
    ffp_stop_l(ffp);
    EXPECT_EQ(ffp->srt_timestamp, -3);
    // The marker is taken back so that the player is destroyed as one without an open stream.
    ffp->is = nullptr;
}

// The three recorded events arriving with a size other than their record's
// are forwarded as they are and change no statistic.
TEST_F(Hooks, RecordedEventsOfAnotherSizeAreOnlyForwarded)
{
    AVApplicationContext *ctx = attach();
    // The timestamp 999 would appear in srt_timestamp if a short record were parsed after all.
    std::vector<uint8_t> srt = srt_record(999);
    AVAppIoTrafficRecord traffic = {&host_c, 4096, -1, -1, 0};
    AVAppAsyncStatisticRecord async = {1, 2, 3, 4};
    struct Case {
        int event;
        void *record;
        size_t size;
    } cases[] = {
        {AVAPP_EVENT_SRT_STATISTIC, srt.data(), 400},
        {AVAPP_EVENT_SRT_STATISTIC, srt.data(), 455},
        {AVAPP_EVENT_IO_TRAFFIC, &traffic, 16},
        {AVAPP_EVENT_ASYNC_STATISTIC, &async, 24},
    };
    // Compared as a whole after each case, so that a change to any statistic is caught, not just
    // the ones these events normally feed.
    const FFStatistic before = ffp->stat;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.event);
        SCOPED_TRACE(c.size);
        g_forwarded.clear();
        // A nonzero answer shows that a record of the wrong size still gets the host's reply back.
        g_answer = 3;
        // What a protocol calling the installed callback with its own size does.
        EXPECT_EQ(ctx->func_on_app_event(ctx, c.event, c.record, c.size), 3);
        ASSERT_EQ(g_forwarded.size(), 1u);
        EXPECT_EQ(g_forwarded[0].what, c.event);
        EXPECT_EQ(g_forwarded[0].size, c.size);
        EXPECT_EQ(memcmp(g_forwarded[0].bytes.data(), c.record, c.size), 0);
        EXPECT_EQ(memcmp(&before, &ffp->stat, sizeof(before)), 0);
        EXPECT_EQ(ffp->srt_timestamp, 0);
    }
}

TEST_F(Hooks, EventCallbackReturnsTheHostAnswer)
{
    AVApplicationContext *ctx = attach();
    AVAppIoControlRecord control;
    memset(&control, 0, sizeof(control));
    // Senders that return a value must hand the host's answer back unchanged, zero included, so
    // the answer is switched before the third call.
    g_answer = 5;
    EXPECT_EQ(av_application_on_io_control(ctx, 0x20003, &control), 5);
    EXPECT_EQ(av_application_on_tcp_will_open(ctx, 2), 5);
    g_answer = 0;
    EXPECT_EQ(av_application_on_io_control(ctx, 0x20005, &control), 0);
    ASSERT_EQ(g_forwarded.size(), 3u);
    // The event number given to the I/O control sender is the one the host sees; TCP open has a
    // number of its own.
    EXPECT_EQ(g_forwarded[0].what, 0x20003);
    EXPECT_EQ(g_forwarded[0].size, 4152u);
    EXPECT_EQ(g_forwarded[1].what, AVAPP_CTRL_WILL_TCP_OPEN);
    EXPECT_EQ(g_forwarded[1].size, 224u);
}

TEST_F(Hooks, SecondaryHooksForwardUnderTheirOwnIds)
{
    AVApplicationContext *ctx = attach();

    // Keep these calls in step with the expected table below, which is matched by position.
    av_application_will_dns_query(ctx, "media.example");
    av_application_did_dns_query(ctx, "media.example", -2, 10, "::1");
    av_application_did_keyframe_decode(ctx, "keyframe 42");
    av_application_rtmp_did_recv_1st_vpacket(ctx);
    av_application_rtmp_did_recv_1st_apacket(ctx);
    // Starts at a value the host does not give, so that the 7 read back must have come through the
    // record.
    int32_t dns_answer = -1;
    av_application_query_dns(ctx, "media.example", &dns_answer);
    float rate = 0;
    av_application_query_playback_rate(ctx, 3, &rate);

    EXPECT_EQ(dns_answer, kDnsAnswer);
    EXPECT_FLOAT_EQ(rate, 1.25f);

    struct Expect {
        int what;
        size_t size;
    } expected[] = {
        {0x12300, 4216}, {0x12301, 4216}, {0x12400, 1024}, {0x12500, 4},
        {0x12501, 4},    {0x12600, 2080}, {0x12601, 2080},
    };
    // An ASSERT, because the loop and the offset checks below index seven records.
    ASSERT_EQ(g_forwarded.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(g_forwarded[i].opaque, &host_a);
        EXPECT_EQ(g_forwarded[i].what, expected[i].what);
        EXPECT_EQ(g_forwarded[i].size, expected[i].size);
    }
    // In a DNS record the type is at offset 0, 1 before the lookup and 2 after it, and the host
    // name starts at 20. The second record also carries the error -2 at 16, the 10 at 4116 and the
    // address text at 4120.
    const auto &will = g_forwarded[0].bytes;
    EXPECT_EQ(at<int32_t>(will, 0), 1);
    EXPECT_STREQ(reinterpret_cast<const char *>(will.data()) + 20, "media.example");
    const auto &did = g_forwarded[1].bytes;
    EXPECT_EQ(at<int32_t>(did, 0), 2);
    EXPECT_EQ(at<int32_t>(did, 16), -2);
    EXPECT_EQ(at<int32_t>(did, 4116), 10);
    EXPECT_STREQ(reinterpret_cast<const char *>(did.data()) + 4120, "::1");
    EXPECT_STREQ(reinterpret_cast<const char *>(g_forwarded[2].bytes.data()), "keyframe 42");
    // The RTMP record is a single 4-byte code, 1 for the first video packet and 2 for the first
    // audio packet.
    EXPECT_EQ(at<int32_t>(g_forwarded[3].bytes, 0), 1);
    EXPECT_EQ(at<int32_t>(g_forwarded[4].bytes, 0), 2);
    EXPECT_STREQ(reinterpret_cast<const char *>(g_forwarded[5].bytes.data()) + 16, "media.example");
    EXPECT_EQ(at<int32_t>(g_forwarded[6].bytes, 4), 3);  // the rate query's argument
}

TEST_F(Hooks, UnknownDnsRtmpAndQueryKindsAreNotForwarded)
{
    AVApplicationContext *ctx = attach();

    AVAppDnsQueryRecord dns;
    memset(&dns, 0, sizeof(dns));
    // DNS types, RTMP codes and query types 1 and 2 are the handled ones, as the previous test
    // shows, so 3 is the first value past them.
    dns.type = 3;
    av_application_on_dns_event(ctx, &dns);

    int32_t code = 3;
    av_application_on_rtmp_event(ctx, &code);

    AVAppQueryRecord query;
    memset(&query, 0, sizeof(query));
    query.query_type = 3;
    av_application_query(ctx, &query);

    EXPECT_TRUE(g_forwarded.empty());
    // The recorder would have set this to 1 had the query reached it.
    EXPECT_EQ(query.answered, 0);
}

TEST_F(Hooks, TcpAddressIsForwardedCutTo95Bytes)
{
    AVApplicationContext *ctx = attach();
    morvu::test::LogCapture log;
    // Longer than the address field, which runs from offset 8 to 104. Its 96 bytes hold 95
    // characters and the terminating zero, so 25 of the 120 are cut. The port after it must not be
    // overwritten.
    const std::string long_ip(120, '7');

    av_application_did_tcp_connect_ip_port(ctx, -111, 10, long_ip.c_str(), 65535);
    av_application_did_tcp_connect_ip_port(ctx, 0, 2, "127.0.0.1", 8080);

    ASSERT_EQ(g_forwarded.size(), 2u);
    const Forwarded &cut = g_forwarded[0];
    EXPECT_EQ(cut.what, FFP_EVENT_TCP_CONNECTED_ADDRESS);
    EXPECT_EQ(cut.size, 108u);
    EXPECT_EQ(at<int32_t>(cut.bytes, 0), -111);
    EXPECT_EQ(at<int32_t>(cut.bytes, 4), 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(cut.bytes.data()) + 8), long_ip.substr(0, 95));
    EXPECT_EQ(at<int32_t>(cut.bytes, 104), 65535);

    const Forwarded &plain = g_forwarded[1];
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(plain.bytes.data()) + 8), "127.0.0.1");
    // The record is zeroed before filling: nothing of the earlier text stays.
    for (size_t i = 8 + 9; i < 104; i++)
        EXPECT_EQ(plain.bytes[i], 0) << "offset " << i;
    EXPECT_EQ(at<int32_t>(plain.bytes, 104), 8080);
    EXPECT_TRUE(log.contains("app_func_did_tcp_connect_ip_port: 127.0.0.1:8080"));
}

TEST_F(Hooks, TcpAddressWithoutTextIsLoggedButNotForwarded)
{
    AVApplicationContext *ctx = attach();
    morvu::test::LogCapture log;
    av_application_did_tcp_connect_ip_port(ctx, 0, 2, nullptr, 4000);
    EXPECT_TRUE(g_forwarded.empty());
    // Prefix and port are checked separately, which leaves open how a null address is printed
    // between them.
    EXPECT_TRUE(log.contains("app_func_did_tcp_connect_ip_port: "));
    EXPECT_TRUE(log.contains(":4000"));
}

TEST_F(Hooks, NullInjectOpaqueKeepsNoStatisticsAndForwardsNothing)
{
    attach(&host_a);
    EXPECT_EQ(ffp_set_inject_opaque(ffp, nullptr), &host_a);
    AVApplicationContext *ctx = ffp->app_ctx;
    // A null opaque still yields a context and an option; it is the hooks that stay silent, not
    // the context that is missing.
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(vyxapplication_option(ffp), address_text(ctx));
    // A nonzero answer makes a forwarded call visible: the two return values checked below would
    // be 9, not 0.
    g_answer = 9;
    const FFStatistic before = ffp->stat;

    int url_context;
    av_application_did_io_tcp_read(ctx, &url_context, 1000, 0, AVAPP_IO_KIND_OTHER);
    AVAppAsyncStatisticRecord async = {1, 2, 3, 4};
    av_application_on_async_statistic(ctx, &async);
    std::vector<uint8_t> srt = srt_record(55);
    av_application_on_srt_event(ctx, srt.data());
    AVAppIoControlRecord control;
    memset(&control, 0, sizeof(control));
    EXPECT_EQ(av_application_on_io_control(ctx, 0x20003, &control), 0);
    EXPECT_EQ(av_application_on_tcp_will_open(ctx, 2), 0);
    av_application_will_dns_query(ctx, "media.example");
    av_application_did_keyframe_decode(ctx, "text");
    av_application_rtmp_did_recv_1st_vpacket(ctx);
    float rate = 0;
    av_application_query_playback_rate(ctx, 1, &rate);
    av_application_did_tcp_connect_ip_port(ctx, 0, 2, "127.0.0.1", 1);

    EXPECT_TRUE(g_forwarded.empty());
    EXPECT_EQ(memcmp(&before, &ffp->stat, sizeof(before)), 0);
    EXPECT_EQ(ffp->srt_timestamp, 0);
    // The sender starts from the normal speed when no one answers, so the initial 0 is replaced by
    // 1.0.
    EXPECT_FLOAT_EQ(rate, 1.0f);  // unanswered
}

TEST_F(Hooks, EventStatisticsAreKeptWithoutAnInjectCallback)
{
    AVApplicationContext *ctx = attach();
    // The player keeps its opaque and context and loses just the process-wide callback. Statistics
    // depend on the first two, forwarding on all three.
    ffp_global_set_inject_callback(nullptr);
    int url_context;
    av_application_did_io_tcp_read(ctx, &url_context, 300, 0, AVAPP_IO_KIND_OTHER);
    EXPECT_EQ(ffp->stat.byte_count, 300);
    AVAppIoControlRecord control;
    memset(&control, 0, sizeof(control));
    EXPECT_EQ(av_application_on_io_control(ctx, 0x20003, &control), 0);
    // Called directly, the forwarder also answers 0 when no callback is installed.
    EXPECT_EQ(inject_callback(&host_a, 1, &control, sizeof(control)), 0);
    EXPECT_TRUE(g_forwarded.empty());
}

TEST_F(Hooks, InjectCallbackPassesItsArgumentsAndAnswer)
{
    // A negative answer shows that the return value is passed through as it is, without being
    // clamped or turned into a flag.
    g_answer = -42;
    int record = 17;
    EXPECT_EQ(inject_callback(&host_b, 0x12345, &record, sizeof(record)), -42);
    ASSERT_EQ(g_forwarded.size(), 1u);
    EXPECT_EQ(g_forwarded[0].opaque, &host_b);
    EXPECT_EQ(g_forwarded[0].what, 0x12345);
    EXPECT_EQ(g_forwarded[0].size, sizeof(record));
    EXPECT_EQ(at<int>(g_forwarded[0].bytes, 0), 17);
}

// Hooks called with a piece missing: no context, a context of no player, no
// record, no address text. None may forward or answer.
TEST_F(Hooks, HooksWithAMissingPieceDoNothing)
{
    attach();
    // A context with a null opaque, so the hooks can find no player through it.
    AVApplicationContext *orphan = nullptr;
    ASSERT_EQ(av_application_alloc(&orphan, nullptr), 0);
    AVAppIoTrafficRecord traffic = {&host_a, 100, -1, -1, 0};
    AVAppDnsQueryRecord dns;
    memset(&dns, 0, sizeof(dns));
    // The records are complete and of handled kinds, so the missing piece is the sole reason for a
    // hook to stay silent.
    dns.type = 1;
    int32_t code = 1;
    AVAppQueryRecord query;
    memset(&query, 0, sizeof(query));
    query.query_type = 2;
    char text[1024] = "text";
    g_answer = 4;

    // The cast gives both list elements one type; a bare nullptr would keep the loop's list from
    // being deduced.
    for (AVApplicationContext *h : {static_cast<AVApplicationContext *>(nullptr), orphan}) {
        EXPECT_EQ(app_event_hook(h, AVAPP_EVENT_IO_TRAFFIC, &traffic, sizeof(traffic)), 0);
        dns_event_hook(h, &dns);
        keyframe_decode_hook(h, text);
        rtmp_event_hook(h, &code);
        query_hook(h, &query);
        tcp_connected_hook(h, 0, 2, "127.0.0.1", 1);
    }
    AVApplicationContext *ctx = ffp->app_ctx;
    // The size is that of a full record, so the hook must look at the pointer and not rely on the
    // size check.
    EXPECT_EQ(app_event_hook(ctx, AVAPP_EVENT_IO_TRAFFIC, nullptr, sizeof(traffic)), 0);
    dns_event_hook(ctx, nullptr);
    keyframe_decode_hook(ctx, nullptr);
    rtmp_event_hook(ctx, nullptr);
    query_hook(ctx, nullptr);
    tcp_connected_hook(ctx, 0, 2, nullptr, 1);

    EXPECT_TRUE(g_forwarded.empty());
    EXPECT_EQ(ffp->stat.byte_count, 0);
    EXPECT_EQ(query.answered, 0);
    // No player owns this context, so the test has to free it itself.
    av_application_closep(&orphan);
}

// An open input keeps the context pointer it read when it opened; the host
// may replace the inject opaque meanwhile.
TEST_F(Hooks, ReplacingTheOpaqueKeepsTheContextOfTheOpenInputAlive)
{
    attach(&host_a);
    // With a stream marked as open, a replaced context is set aside instead of freed, because the
    // input may still raise events through it.
    ffp->is = kOpenStream;
    AVApplicationContext *opened_with = ffp->app_ctx;

    EXPECT_EQ(ffp_set_inject_opaque(ffp, &host_b), &host_a);
    ASSERT_NE(ffp->app_ctx, nullptr);
    EXPECT_NE(ffp->app_ctx, opened_with);
    EXPECT_EQ(vyxapplication_option(ffp), address_text(ffp->app_ctx));
    EXPECT_EQ(ffp_set_inject_opaque(ffp, &host_c), &host_b);

    // Under ASan a freed context makes these a use-after-free.
    int url_context;
    av_application_did_io_tcp_read(opened_with, &url_context, 64, 0, AVAPP_IO_KIND_OTHER);
    av_application_rtmp_did_recv_1st_vpacket(opened_with);
    ASSERT_EQ(g_forwarded.size(), 2u);
    // The event came through the first context but reaches the latest opaque, &host_c, since the
    // hook asks the player for it when the event is raised.
    EXPECT_EQ(g_forwarded[0].opaque, &host_c);
    EXPECT_EQ(g_forwarded[1].what, FFP_EVENT_RTMP_FIRST_VIDEO);
    EXPECT_EQ(g_forwarded[1].opaque, &host_c);
    EXPECT_EQ(ffp->stat.byte_count, 64);

    // Closing the stream releases the replaced contexts (LeakSanitizer
    // reports them otherwise); the current one stays usable.
    ffp_wait_stop_l(ffp);
    EXPECT_EQ(ffp->is, nullptr);
    EXPECT_EQ(ffp->nb_retired_app_ctx, 0);
    EXPECT_EQ(ffp->retired_app_ctx, nullptr);
    g_forwarded.clear();
    // Checks that closing released the contexts set aside and not the current one, whose hooks
    // must still forward.
    av_application_rtmp_did_recv_1st_apacket(ffp->app_ctx);
    ASSERT_EQ(g_forwarded.size(), 1u);
    EXPECT_EQ(g_forwarded[0].opaque, &host_c);

    // With no stream open the old context is freed at once.
    ffp_set_inject_opaque(ffp, &host_a);
    EXPECT_EQ(ffp->nb_retired_app_ctx, 0);
}

TEST_F(Hooks, ContextsReplacedWhileOpenAreFreedByDestroy)
{
    attach(&host_a);
    ffp->is = kOpenStream;
    ffp_set_inject_opaque(ffp, &host_b);
    ffp_set_inject_opaque(ffp, &host_c);
    // The contexts made for &host_a and &host_b are waiting; the one for &host_c is current and
    // not counted.
    EXPECT_EQ(ffp->nb_retired_app_ctx, 2);
    // TearDown destroys the player with the stream still open; the layer's
    // close does nothing, and LeakSanitizer checks that nothing is left.
}

}  // namespace
