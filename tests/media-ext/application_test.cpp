// Tests of the application hook context (libavformat/application.c): record
// layouts, what every sender puts into its record, text bounds, the no-op
// rules and the two queries.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

extern "C" {
#include "libavformat/application.h"
#include "libavutil/error.h"
#include "libavutil/mem.h"
}

// ---------------------------------------------------------------------------
// Binary layout: these records cross into the player and the host bridge,
// which read them at fixed offsets.

#define ASSERT_AT(type, field, off) \
    static_assert(offsetof(type, field) == (off), #type "." #field)

// The offsets below count 8 bytes for each pointer, so a 32-bit build stops here with a clear
// message instead of a row of offset failures.
static_assert(sizeof(void *) == 8, "pointer fields are 8 bytes");

// The url takes 4096 bytes, from 8 to 4104. The test images below write to these same numbers, so
// a layout change has to be made in both places.
static_assert(sizeof(AVAppHttpRecord) == 4152, "AVAppHttpRecord");
ASSERT_AT(AVAppHttpRecord, obj, 0);
ASSERT_AT(AVAppHttpRecord, url, 8);
ASSERT_AT(AVAppHttpRecord, offset, 4104);
ASSERT_AT(AVAppHttpRecord, error, 4112);
ASSERT_AT(AVAppHttpRecord, http_code, 4116);
ASSERT_AT(AVAppHttpRecord, filesize, 4120);
ASSERT_AT(AVAppHttpRecord, start_time, 4128);
ASSERT_AT(AVAppHttpRecord, end_time, 4136);
ASSERT_AT(AVAppHttpRecord, reserved, 4144);

// The address text has 196 bytes, from 8 to 204, followed by three 4-byte fields and the duration
// at 216.
static_assert(sizeof(AVAppTcpRecord) == 224, "AVAppTcpRecord");
ASSERT_AT(AVAppTcpRecord, error, 0);
ASSERT_AT(AVAppTcpRecord, family, 4);
ASSERT_AT(AVAppTcpRecord, ip, 8);
ASSERT_AT(AVAppTcpRecord, port, 204);
ASSERT_AT(AVAppTcpRecord, fd, 208);
ASSERT_AT(AVAppTcpRecord, is_audio, 212);
ASSERT_AT(AVAppTcpRecord, duration, 216);

// The host takes 1024 bytes and the address 208, from 1024 to 1232. TextsCutAtFieldBound relies on
// both bounds.
static_assert(sizeof(AVAppDnsRecord) == 1256, "AVAppDnsRecord");
ASSERT_AT(AVAppDnsRecord, host, 0);
ASSERT_AT(AVAppDnsRecord, ip, 1024);
ASSERT_AT(AVAppDnsRecord, dns_time, 1232);
ASSERT_AT(AVAppDnsRecord, source, 1240);
ASSERT_AT(AVAppDnsRecord, is_audio, 1244);
ASSERT_AT(AVAppDnsRecord, error, 1248);
ASSERT_AT(AVAppDnsRecord, family, 1252);

// An 8-byte pointer and four 4-byte integers fill the 24 bytes without padding.
static_assert(sizeof(AVAppIoTrafficRecord) == 24, "AVAppIoTrafficRecord");
ASSERT_AT(AVAppIoTrafficRecord, obj, 0);
ASSERT_AT(AVAppIoTrafficRecord, bytes, 8);
ASSERT_AT(AVAppIoTrafficRecord, dash_audio_backlog, 12);
ASSERT_AT(AVAppIoTrafficRecord, dash_video_backlog, 16);
ASSERT_AT(AVAppIoTrafficRecord, other_backlog, 20);

static_assert(sizeof(AVAppAsyncStatisticRecord) == 32, "AVAppAsyncStatisticRecord");
ASSERT_AT(AVAppAsyncStatisticRecord, size, 0);
ASSERT_AT(AVAppAsyncStatisticRecord, buf_backwards, 8);
ASSERT_AT(AVAppAsyncStatisticRecord, buf_forwards, 16);
ASSERT_AT(AVAppAsyncStatisticRecord, buf_capacity, 24);
// Only the total size is fixed for this record; its fields are not checked one by one.
static_assert(sizeof(AVAppAsyncReadSpeedRecord) == 32, "AVAppAsyncReadSpeedRecord");

// The member second lies before first. A sender called with (11, -22) therefore stores -22 at 8
// and 11 at 12, which the url_changed case expects.
static_assert(sizeof(AVAppUrlChangedRecord) == 16, "AVAppUrlChangedRecord");
ASSERT_AT(AVAppUrlChangedRecord, reserved, 0);
ASSERT_AT(AVAppUrlChangedRecord, second, 8);
ASSERT_AT(AVAppUrlChangedRecord, first, 12);

// The value ends at 20; the last 4 bytes are padding that brings the size to a multiple of the
// pointer's alignment. The image comparison expects these bytes to be zero too.
static_assert(sizeof(AVAppStreamInfoRecord) == 24, "AVAppStreamInfoRecord");
ASSERT_AT(AVAppStreamInfoRecord, reserved, 0);
ASSERT_AT(AVAppStreamInfoRecord, ptr, 8);
ASSERT_AT(AVAppStreamInfoRecord, value, 16);

static_assert(sizeof(AVAppIoStatusRecord) == 16, "AVAppIoStatusRecord");

static_assert(sizeof(AVAppIoControlRecord) == 4152, "AVAppIoControlRecord");
ASSERT_AT(AVAppIoControlRecord, url, 8);
ASSERT_AT(AVAppIoControlRecord, segment_index, 4104);
ASSERT_AT(AVAppIoControlRecord, retry_counter, 4112);
ASSERT_AT(AVAppIoControlRecord, is_handled, 4116);

// The host starts at 20, not on an 8-byte boundary, and takes 4096 bytes up to the family at 4116.
// The address has the remaining 96 bytes, from 4120 to 4216.
static_assert(sizeof(AVAppDnsQueryRecord) == 4216, "AVAppDnsQueryRecord");
ASSERT_AT(AVAppDnsQueryRecord, type, 0);
ASSERT_AT(AVAppDnsQueryRecord, error, 16);
ASSERT_AT(AVAppDnsQueryRecord, host, 20);
ASSERT_AT(AVAppDnsQueryRecord, family, 4116);
ASSERT_AT(AVAppDnsQueryRecord, ip, 4120);

// Question and answer have the same shape: integers followed by a text of 1024 bytes, at 16 and at
// 1056. The answered flag at 1040 separates the two halves.
static_assert(sizeof(AVAppQueryRecord) == 2080, "AVAppQueryRecord");
ASSERT_AT(AVAppQueryRecord, query_type, 0);
ASSERT_AT(AVAppQueryRecord, query_int1, 4);
ASSERT_AT(AVAppQueryRecord, query_int2, 8);
ASSERT_AT(AVAppQueryRecord, query_int3, 12);
ASSERT_AT(AVAppQueryRecord, query_arg, 16);
ASSERT_AT(AVAppQueryRecord, answered, 1040);
ASSERT_AT(AVAppQueryRecord, answer_int1, 1044);
ASSERT_AT(AVAppQueryRecord, answer_int2, 1048);
ASSERT_AT(AVAppQueryRecord, answer_int3, 1052);
ASSERT_AT(AVAppQueryRecord, answer_arg, 1056);

ASSERT_AT(AVApplicationContext, reserved0, 0);

// The receivers compare plain numbers, so an id must keep its value once in use. The list has
// gaps, for example at 9, so a value cannot be derived from its neighbour.
static_assert(AVAPP_EVENT_WILL_HTTP_OPEN == 1 && AVAPP_EVENT_DID_HTTP_OPEN == 2 &&
              AVAPP_EVENT_WILL_HTTP_SEEK == 3 && AVAPP_EVENT_DID_HTTP_SEEK == 4 &&
              AVAPP_EVENT_WILL_DNS_OPEN == 5 && AVAPP_EVENT_DID_DNS_OPEN == 6 &&
              AVAPP_EVENT_URL_CHANGED == 7 && AVAPP_EVENT_FIND_STREAM_INFO == 8 &&
              AVAPP_EVENT_IO_STATUS == 10 && AVAPP_EVENT_ASYNC_STATISTIC == 0x11000 &&
              AVAPP_EVENT_ASYNC_READ_SPEED == 0x11001 &&
              AVAPP_EVENT_IO_TRAFFIC == 0x12204 && AVAPP_EVENT_SRT_STATISTIC == 0x12205 &&
              AVAPP_CTRL_WILL_TCP_OPEN == 0x20001 && AVAPP_CTRL_DID_TCP_OPEN == 0x20002,
              "event ids");

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Recording hooks. Each callback copies what it receives; records live on the
// sender's stack only for the duration of the call.

struct Event {
    int id;
    size_t size;
    // Kept only to compare addresses. It may point into a stack frame that is gone by the time a
    // test looks at it, so the contents are read from bytes.
    const void *ptr;
    Bytes bytes;
};

struct TcpAddress {
    int error, family, port;
    std::string ip;
};

// Everything the hooks below saw, one list per hook. A test passes its address as the context's
// opaque pointer, so it has to stay in place while the context is in use.
struct Recorder {
    std::vector<Event> events;
    std::vector<Bytes> dns;
    std::vector<Bytes> keyframes;
    std::vector<int32_t> rtmp;
    std::vector<Bytes> queries;
    std::vector<TcpAddress> tcp_addresses;

    int answer = 0;             // returned by the event callback
    bool query_answers = false; // the query callback sets the answered flag
    int32_t query_answer = 0;   // first integer answer written by the app

    // The sum over the six lists, so that one comparison shows that no other hook fired. A list
    // added for a new hook has to be added here as well, or its calls go unnoticed.
    size_t total() const
    {
        return events.size() + dns.size() + keyframes.size() + rtmp.size() +
               queries.size() + tcp_addresses.size();
    }
};

// Valid only for contexts allocated with a Recorder as opaque; the cast cannot check that.
Recorder *rec_of(AVApplicationContext *h) { return static_cast<Recorder *>(h->opaque); }

Bytes copy_bytes(const void *p, size_t n)
{
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return Bytes(b, b + n);
}

// Copies as many bytes as the sender claims, so the size argument itself is exercised: one larger
// than the record would read past it.
int on_event(AVApplicationContext *h, int id, void *obj, size_t size)
{
    rec_of(h)->events.push_back({id, size, obj, copy_bytes(obj, size)});
    return rec_of(h)->answer;
}

void on_dns(AVApplicationContext *h, AVAppDnsQueryRecord *r)
{
    rec_of(h)->dns.push_back(copy_bytes(r, sizeof(*r)));
}

void on_keyframe(AVApplicationContext *h, char *text)
{
    // Takes the whole field and not just the text up to its terminator, so the tests can also see
    // that the tail is zero.
    rec_of(h)->keyframes.push_back(copy_bytes(text, AVAPP_KEYFRAME_TEXT_SIZE));
}

void on_rtmp(AVApplicationContext *h, int32_t *code) { rec_of(h)->rtmp.push_back(*code); }

void on_query(AVApplicationContext *h, AVAppQueryRecord *q)
{
    Recorder *r = rec_of(h);
    // The copy is made before the answer is written, so the recorded image shows the question
    // exactly as the sender laid it out.
    r->queries.push_back(copy_bytes(q, sizeof(*q)));
    // A value in the answer slot without the flag must be ignored.
    q->answer_int1 = r->query_answers ? r->query_answer : 999;
    q->answered = r->query_answers ? 1 : 0;
}

void on_tcp_address(AVApplicationContext *h, int error, int family, const char *ip, int port)
{
    // A std::string cannot be built from null, so a missing address is recorded as a visible text
    // instead.
    rec_of(h)->tcp_addresses.push_back({error, family, port, ip ? ip : "(null)"});
}

// Names the hooks for install and for the table of senders, where each row states the one hook it
// depends on.
enum Hook { EVENT, DNS, KEYFRAME, RTMP, QUERY, TCP_ADDRESS, HOOK_COUNT };

// Installs the recording hooks except the one named by skip. The default -1 equals no Hook value,
// so all six are set. A skipped slot is left untouched, which means null on a freshly allocated
// context.
void install(AVApplicationContext *h, int skip = -1)
{
    if (skip != EVENT) h->func_on_app_event = on_event;
    if (skip != DNS) h->func_on_dns_event = on_dns;
    if (skip != KEYFRAME) h->func_did_keyframe_decode = on_keyframe;
    if (skip != RTMP) h->func_on_rtmp_event = on_rtmp;
    if (skip != QUERY) h->func_on_app_query = on_query;
    if (skip != TCP_ADDRESS) h->func_did_tcp_connect_ip_port = on_tcp_address;
}

// Expected record image: all zero except the fields put into it.
struct Image {
    Bytes b;
    // The setters return the image itself so that calls can be chained, and write in the machine's
    // own byte order, as the records do. They do not check bounds: offset plus length must lie
    // within the size given here.
    explicit Image(size_t n) : b(n, 0) {}
    Image &i32(size_t off, int32_t v) { std::memcpy(&b[off], &v, 4); return *this; }
    Image &i64(size_t off, int64_t v) { std::memcpy(&b[off], &v, 8); return *this; }
    Image &ptr(size_t off, const void *p) { std::memcpy(&b[off], &p, 8); return *this; }
    // Writes no terminator and relies on the zeros that are already there. An empty string
    // therefore changes nothing.
    Image &str(size_t off, const std::string &s) { std::memcpy(&b[off], s.data(), s.size()); return *this; }
};

// Index of the first differing byte, or -1.
long first_diff(const Bytes &a, const Bytes &b)
{
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (a[i] != b[i])
            return (long)i;
    // When the common part is equal but the lengths differ, the shorter length is reported: 24
    // equal bytes against 32 give 24. A wrong record size therefore never passes as equal.
    return a.size() == b.size() ? -1 : (long)std::min(a.size(), b.size());
}

// Gives each test a context with the full set of hooks recording into rec. Tests start over with
// rec = Recorder(), which replaces the contents but keeps the address, so the opaque pointer in
// the context stays valid.
class ApplicationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(av_application_alloc(&h, &rec), 0);
        install(h);
    }
    void TearDown() override { av_application_closep(&h); }

    AVApplicationContext *h = nullptr;
    Recorder rec;
};

int dummy_object;
// Only the address matters: senders are expected to store it in the record, and the tests compare
// it there.
void *const kObj = &dummy_object;
const std::string kUrl = "http://127.0.0.1:8080/a/b.m3u8?x=1";

// ---------------------------------------------------------------------------

TEST(ApplicationContext, AllocOpenCloseAndOutOfMemory)
{
    // Never read, only its address is used, so it needs no value.
    int opaque;
    AVApplicationContext *h = nullptr;
    ASSERT_EQ(av_application_alloc(&h, &opaque), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->reserved0, nullptr);
    EXPECT_EQ(h->opaque, &opaque);
    EXPECT_EQ(h->dash_audio_recv_buffer_size, 0);
    EXPECT_EQ(h->dash_video_recv_buffer_size, 0);
    EXPECT_EQ(h->func_on_app_event, nullptr);
    EXPECT_EQ(h->func_on_dns_event, nullptr);
    EXPECT_EQ(h->func_did_keyframe_decode, nullptr);
    EXPECT_EQ(h->func_on_rtmp_event, nullptr);
    EXPECT_EQ(h->func_on_app_query, nullptr);
    EXPECT_EQ(h->func_did_tcp_connect_ip_port, nullptr);
    av_application_closep(&h);
    EXPECT_EQ(h, nullptr);
    av_application_closep(&h);       // already cleared
    av_application_closep(nullptr);  // no pointer at all

    ASSERT_EQ(av_application_open(&h, &opaque), 0);
    EXPECT_EQ(h->opaque, &opaque);
    // This variant takes the pointer by value and cannot clear h, so h is stale until it is
    // assigned again below.
    av_application_close(h);

    // Allocation failure: ENOMEM and the out pointer keeps its value.
    AVApplicationContext *const sentinel = reinterpret_cast<AVApplicationContext *>(&opaque);
    // A recognisable non-null value that is never dereferenced. With null, a failing allocation
    // that cleared the out pointer would go unnoticed.
    h = sentinel;
    // Lowers the process-wide limit of the libavutil allocator to one byte, so the context cannot
    // be allocated. The results are stored first and checked after the limit is back at INT_MAX,
    // its default, so that later tests are not affected.
    av_max_alloc(1);
    int ret = av_application_alloc(&h, &opaque);
    int ret_open = av_application_open(&h, &opaque);
    av_max_alloc(INT_MAX);
    EXPECT_EQ(ret, AVERROR(ENOMEM));
    EXPECT_EQ(ret_open, AVERROR(ENOMEM));
    EXPECT_EQ(h, sentinel);
}

// Every sender of the event callback: id, size and the whole record image,
// so that any byte outside the filled fields must be zero.
struct EventCase {
    const char *name;
    std::function<int(AVApplicationContext *)> send;
    int id;
    size_t size;
    // The complete record as bytes, padding included; its length has to equal size as well,
    // because first_diff reports unequal lengths.
    Bytes expected;
    // Null for senders that build their own record, where there is no caller's address to compare.
    const void *passed_through = nullptr;  // the caller's record, passed as is
    // Set for senders that hand the hook's return value back. The others return nothing, and their
    // lambdas supply the 0.
    bool returns_answer = false;
};

TEST_F(ApplicationTest, EventSendersFillTheirRecords)
{
    // Static storage lets the lambdas in the table use these records without capturing them, and
    // keeps their addresses fixed for the comparison with the pointer the hook receives.
    static AVAppIoStatusRecord status = {{0x1111, -2}};
    static AVAppAsyncStatisticRecord astat = {5, 6, 7, 8};
    static AVAppAsyncReadSpeedRecord speed = {{9, 10, 11, 12}};
    static AVAppIoTrafficRecord traffic = {kObj, 33, -1, -1, 44};
    static uint8_t srt[456];
    // The values run 1, 8, 15 and so on. Neighbouring bytes differ and the pattern repeats only
    // after 256, so a shifted or shortened copy shows up.
    for (size_t i = 0; i < sizeof(srt); i++)
        srt[i] = (uint8_t)(i * 7 + 1);
    static AVAppHttpRecord http;
    // Clears the padding as well as the fields, since the comparison goes over the raw bytes.
    std::memset(&http, 0, sizeof(http));
    http.obj = kObj;
    std::strcpy(http.url, "http://x/");
    http.offset = 77;
    static AVAppIoControlRecord ctl;
    // Fills the record with a non-zero byte before a few fields are set. A sender that rebuilt the
    // record from the fields it knows would lose these bytes and fail the comparison.
    std::memset(&ctl, 0x5a, sizeof(ctl));
    std::strcpy(ctl.url, "http://127.0.0.1/seg1.ts");
    ctl.segment_index = 3;
    ctl.retry_counter = 2;

    // The expected bytes of passed-through records are copied while this table is built, so those
    // records must be completely filled above. A change made to one later would make its row fail.
    const std::vector<EventCase> cases = {
        {"will_http_open",
         [](AVApplicationContext *c) { av_application_will_http_open(c, kObj, kUrl.c_str(), 1111, 0); return 0; },
         1, 4152, Image(4152).ptr(0, kObj).str(8, kUrl).i64(4128, 1111).b},
        {"did_http_open",
         [](AVApplicationContext *c) {
             // The -1 stands in the file size slot and must arrive as a full 64-bit -1 at 4120,
             // not as 32 bits with zeros above.
             av_application_did_http_open(c, kObj, kUrl.c_str(), -5, 206, -1, 1111, 2222);
             return 0;
         },
         2, 4152,
         Image(4152).ptr(0, kObj).str(8, kUrl).i32(4112, -5).i32(4116, 206).i64(4120, -1)
             .i64(4128, 1111).i64(4136, 2222).b},
        {"will_http_seek",
         [](AVApplicationContext *c) {
             // 5000000000 does not fit into 32 bits. Cut to that width it would become 705032704,
             // so a narrowing on the way into the record is caught.
             av_application_will_http_seek(c, kObj, kUrl.c_str(), 5000000000LL, 3333, 0);
             return 0;
         },
         3, 4152, Image(4152).ptr(0, kObj).str(8, kUrl).i64(4104, 5000000000LL).i64(4128, 3333).b},
        {"did_http_seek",
         [](AVApplicationContext *c) {
             // The HTTP code is 0 here, so the expected image has no entry at 4116 and the zero
             // fill covers it.
             av_application_did_http_seek(c, kObj, kUrl.c_str(), 42, -110, 0, 3333, 4444);
             return 0;
         },
         4, 4152,
         Image(4152).ptr(0, kObj).str(8, kUrl).i64(4104, 42).i32(4112, -110).i64(4128, 3333)
             .i64(4136, 4444).b},
        {"on_http_event",
         [](AVApplicationContext *c) { return av_application_on_http_event(c, 0x12101, &http); },
         0x12101, 4152, copy_bytes(&http, sizeof(http)), &http, true},
        {"dns_will_open",
         [](AVApplicationContext *c) { av_application_on_dns_will_open(c, "media.example"); return 0; },
         5, 1256, Image(1256).str(0, "media.example").b},
        {"dns_will_open null host",
         [](AVApplicationContext *c) { av_application_on_dns_will_open(c, nullptr); return 0; },
         5, 1256, Image(1256).b},
        {"dns_did_open",
         [](AVApplicationContext *c) {
             // The expected numbers follow the record: duration 37 at 1232, source 2 at 1240, the
             // audio flag at 1244 and family 10, the Linux value of AF_INET6, at 1252.
             av_application_on_dns_did_open(c, "media.example", "::1", AVAPP_DNS_SOURCE_CACHE, 37, 1,
                                            AF_INET6, 0);
             return 0;
         },
         6, 1256,
         Image(1256).str(0, "media.example").str(1024, "::1").i64(1232, 37).i32(1240, 2).i32(1244, 1)
             .i32(1252, 10).b},
        {"dns_did_open failure, other family",
         [](AVApplicationContext *c) {
             // Two omissions at once: the null address leaves its text field zero, and AF_UNIX is
             // neither IPv4 nor IPv6, so the family stays 0 although a value was passed.
             av_application_on_dns_did_open(c, "media.example", nullptr, AVAPP_DNS_SOURCE_RESOLVED, 5000,
                                            0, AF_UNIX, -2004);
             return 0;
         },
         6, 1256, Image(1256).str(0, "media.example").i64(1232, 5000).i32(1240, 1).i32(1248, -2004).b},
        {"url_changed",
         [](AVApplicationContext *c) { av_application_on_url_changed(c, 11, -22); return 0; },
         7, 16, Image(16).i32(8, -22).i32(12, 11).b},
        {"find_stream_info",
         [](AVApplicationContext *c) { av_application_on_vyx_find_stream_info(c, kObj, -3); return 0; },
         8, 24, Image(24).ptr(8, kObj).i32(16, -3).b},
        {"io_status",
         [](AVApplicationContext *c) { av_application_on_io_status(c, &status); return 0; },
         10, 16, copy_bytes(&status, 16), &status},
        {"async_statistic",
         [](AVApplicationContext *c) { av_application_on_async_statistic(c, &astat); return 0; },
         0x11000, 32, copy_bytes(&astat, 32), &astat},
        {"async_read_speed",
         [](AVApplicationContext *c) { av_application_on_async_read_speed(c, &speed); return 0; },
         0x11001, 32, copy_bytes(&speed, 32), &speed},
        {"io_traffic",
         [](AVApplicationContext *c) { av_application_on_io_traffic(c, &traffic); return 0; },
         0x12204, 24, copy_bytes(&traffic, 24), &traffic},
        {"srt_event",
         [](AVApplicationContext *c) { av_application_on_srt_event(c, srt); return 0; },
         0x12205, 456, copy_bytes(srt, 456), srt},
        {"tcp_will_open ipv4",
         [](AVApplicationContext *c) { return av_application_on_tcp_will_open(c, AF_INET); },
         0x20001, 224, Image(224).i32(4, 2).b, nullptr, true},
        {"tcp_will_open ipv6",
         [](AVApplicationContext *c) { return av_application_on_tcp_will_open(c, AF_INET6); },
         0x20001, 224, Image(224).i32(4, 10).b, nullptr, true},
        {"tcp_will_open other family",
         [](AVApplicationContext *c) { return av_application_on_tcp_will_open(c, AF_UNIX); },
         0x20001, 224, Image(224).b, nullptr, true},
        {"io_control",
         [](AVApplicationContext *c) { return av_application_on_io_control(c, 0x20005, &ctl); },
         0x20005, 4152, copy_bytes(&ctl, sizeof(ctl)), &ctl, true},
    };

    for (const EventCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        rec = Recorder();
        // Differs from the 0 that the lambdas of void senders return, so a row with the wrong
        // returns_answer setting fails.
        rec.answer = -1234;
        int ret = tc.send(h);
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.total(), 1u) << "no other hook is called";
        const Event &ev = rec.events[0];
        EXPECT_EQ(ev.id, tc.id);
        EXPECT_EQ(ev.size, tc.size);
        // On failure the printed number is an offset into the record, which can be looked up in
        // the layout assertions above.
        EXPECT_EQ(first_diff(ev.bytes, tc.expected), -1) << "record differs at this byte";
        if (tc.passed_through) {
            EXPECT_EQ(ev.ptr, tc.passed_through) << "the caller's record is passed, not a copy";
        }
        EXPECT_EQ(ret, tc.returns_answer ? -1234 : 0);
    }
}

// The traffic record of one read: exactly one backlog slot holds the value.
TEST_F(ApplicationTest, TcpReadTrafficSlotsByKind)
{
    // The last three columns are the expected backlog slots. Unused ones hold -1 and not 0,
    // because 0 is a real backlog, as the row with kind 0 shows. Kinds that are neither DASH audio
    // nor DASH video, such as 99, land in the last slot.
    struct {
        int kind;
        int backlog;
        int32_t audio, video, other;
    } cases[] = {
        {AVAPP_IO_KIND_DASH_AUDIO, 512, 512, -1, -1},
        {AVAPP_IO_KIND_DASH_VIDEO, 4096, -1, 4096, -1},
        {AVAPP_IO_KIND_OTHER, 7, -1, -1, 7},
        {0, 0, -1, -1, 0},  // SRT reads: kind 0, backlog 0
        {99, 3, -1, -1, 3},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.kind);
        rec = Recorder();
        // 1316 is the byte count of the read, stored at offset 8; the backlog goes to 12, 16 or 20
        // depending on the kind.
        av_application_did_io_tcp_read(h, kObj, 1316, tc.backlog, tc.kind);
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0].id, AVAPP_EVENT_IO_TRAFFIC);
        EXPECT_EQ(rec.events[0].size, 24u);
        Bytes want = Image(24).ptr(0, kObj).i32(8, 1316).i32(12, tc.audio).i32(16, tc.video)
                         .i32(20, tc.other).b;
        EXPECT_EQ(first_diff(rec.events[0].bytes, want), -1);
    }

    rec = Recorder();
    av_application_did_io_tcp_read(h, kObj, 1, 0, 3);
    EXPECT_EQ(rec.events.size(), 1u) << "a single byte is reported";

    rec = Recorder();
    // The four calls cover the cases that report nothing: no bytes, end of file, another negative
    // result, and a valid byte count without a source object.
    av_application_did_io_tcp_read(h, kObj, 0, 10, 3);
    av_application_did_io_tcp_read(h, kObj, AVERROR_EOF, 10, 3);
    av_application_did_io_tcp_read(h, kObj, -11, 10, 3);
    av_application_did_io_tcp_read(h, nullptr, 100, 10, 3);
    EXPECT_EQ(rec.total(), 0u) << "no event for 0 bytes, an error or a missing source";
}

// Records of the secondary callbacks.
TEST_F(ApplicationTest, DnsQueryKeyframeAndRtmpRecords)
{
    // The type field tells the two moments apart: 1 before the lookup with only the host set, 2
    // after it with error, family and address.
    av_application_will_dns_query(h, "media.example");
    av_application_did_dns_query(h, "media.example", -2, AF_INET6, "2001:db8::1");
    // A null address is accepted here; its field simply stays zero.
    av_application_did_dns_query(h, "media.example", 0, AF_INET, nullptr);
    ASSERT_EQ(rec.dns.size(), 3u);
    EXPECT_EQ(first_diff(rec.dns[0], Image(4216).i32(0, 1).str(20, "media.example").b), -1);
    EXPECT_EQ(first_diff(rec.dns[1], Image(4216).i32(0, 2).i32(16, -2).str(20, "media.example")
                                         .i32(4116, AF_INET6).str(4120, "2001:db8::1").b), -1);
    EXPECT_EQ(first_diff(rec.dns[2], Image(4216).i32(0, 2).str(20, "media.example")
                                         .i32(4116, AF_INET).b), -1);

    AVAppDnsQueryRecord own;
    // No field of this record holds a sensible value or a terminated text, so the equal bytes show
    // that the sender passes it on without reading or rebuilding it.
    std::memset(&own, 0x33, sizeof(own));
    av_application_on_dns_event(h, &own);
    ASSERT_EQ(rec.dns.size(), 4u);
    EXPECT_EQ(rec.dns[3], copy_bytes(&own, sizeof(own)));

    av_application_did_keyframe_decode(h, "sender=cam1;t=1700000000");
    ASSERT_EQ(rec.keyframes.size(), 1u);
    EXPECT_EQ(first_diff(rec.keyframes[0], Image(1024).str(0, "sender=cam1;t=1700000000").b), -1);

    int32_t code = 7;
    av_application_rtmp_did_recv_1st_vpacket(h);
    av_application_rtmp_did_recv_1st_apacket(h);
    av_application_on_rtmp_event(h, &code);
    // The first video packet is reported as 1 and the first audio packet as 2, while a caller's
    // own code goes through unchanged.
    EXPECT_EQ(rec.rtmp, (std::vector<int32_t>{1, 2, 7}));

    // Four DNS records, one keyframe text and three RTMP codes make up the whole total, so the
    // event list is empty.
    EXPECT_EQ(rec.total(), 4u + 1u + 3u) << "no event callback for these";
}

// Texts are cut at the bound of their field and always terminated.
TEST_F(ApplicationTest, TextsCutAtFieldBound)
{
    struct Case {
        const char *name;
        // Position and size of the text field in the record, terminator included, so the longest
        // text that survives is field - 1 characters.
        size_t offset, field;
        std::function<void(AVApplicationContext *, const char *)> send;
        std::function<const Bytes &(const Recorder &)> record;
    };
    // The return types are spelled out because a lambda would otherwise return a copy, and the
    // std::function above would hand out a reference to a temporary. Using at(0) turns a missing
    // record into an exception instead of a read outside the list.
    auto event = [](const Recorder &r) -> const Bytes & { return r.events.at(0).bytes; };
    auto dns = [](const Recorder &r) -> const Bytes & { return r.dns.at(0); };
    auto query = [](const Recorder &r) -> const Bytes & { return r.queries.at(0); };
    auto keyframe = [](const Recorder &r) -> const Bytes & { return r.keyframes.at(0); };
    const std::vector<Case> cases = {
        {"will_http_open url", 8, 4096,
         [](AVApplicationContext *c, const char *t) { av_application_will_http_open(c, kObj, t, 1, 0); }, event},
        {"did_http_open url", 8, 4096,
         [](AVApplicationContext *c, const char *t) { av_application_did_http_open(c, kObj, t, 0, 200, 1, 1, 2); },
         event},
        {"will_http_seek url", 8, 4096,
         [](AVApplicationContext *c, const char *t) { av_application_will_http_seek(c, kObj, t, 1, 1, 0); }, event},
        {"did_http_seek url", 8, 4096,
         [](AVApplicationContext *c, const char *t) { av_application_did_http_seek(c, kObj, t, 1, 0, 206, 1, 2); },
         event},
        {"dns_will_open host", 0, 1024,
         [](AVApplicationContext *c, const char *t) { av_application_on_dns_will_open(c, t); }, event},
        {"dns_did_open host", 0, 1024,
         [](AVApplicationContext *c, const char *t) { av_application_on_dns_did_open(c, t, "1.2.3.4", 1, 1, 0, AF_INET, 0); },
         event},
        {"dns_did_open address", 1024, 208,
         [](AVApplicationContext *c, const char *t) { av_application_on_dns_did_open(c, "h", t, 1, 1, 0, AF_INET, 0); },
         event},
        {"will_dns_query host", 20, 4096,
         [](AVApplicationContext *c, const char *t) { av_application_will_dns_query(c, t); }, dns},
        {"did_dns_query host", 20, 4096,
         [](AVApplicationContext *c, const char *t) { av_application_did_dns_query(c, t, 0, AF_INET, "1.2.3.4"); }, dns},
        {"did_dns_query address", 4120, 96,
         [](AVApplicationContext *c, const char *t) { av_application_did_dns_query(c, "h", 0, AF_INET, t); }, dns},
        {"query_dns argument", 16, 1024,
         [](AVApplicationContext *c, const char *t) { int32_t a; av_application_query_dns(c, t, &a); }, query},
        {"keyframe text", 0, 1024,
         [](AVApplicationContext *c, const char *t) { av_application_did_keyframe_decode(c, t); }, keyframe},
    };

    // 5000 characters exceed the largest field of 4096. The letters then replace the filler so
    // that neighbouring characters differ and a text copied from the wrong position is noticed.
    std::string text(5000, 'x');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + i % 26);

    for (const Case &tc : cases) {
        // Too long, exactly fitting, and short.
        for (size_t len : {text.size(), tc.field - 1, (size_t)3}) {
            SCOPED_TRACE(std::string(tc.name) + " len " + std::to_string(len));
            rec = Recorder();
            // A string of its own for each length, so that the sender gets a terminator right
            // after the shortened text.
            std::string in = text.substr(0, len);
            tc.send(h, in.c_str());
            const Bytes &r = tc.record(rec);
            // For the 96-byte address field, the three lengths 5000, 95 and 3 keep 95, 95 and 3
            // characters.
            size_t kept = std::min(len, tc.field - 1);
            EXPECT_EQ(std::string(r.begin() + tc.offset, r.begin() + tc.offset + kept), in.substr(0, kept));
            // Since kept is at most field - 1, this checks at least one byte, the terminator. For
            // shorter texts it also proves that the rest of the field is clear.
            for (size_t i = kept; i < tc.field; i++)
                ASSERT_EQ(r[tc.offset + i], 0) << "byte " << i << " of the field";
        }
    }
}

// Queries: question laid out in the record; answer taken only when flagged.
TEST_F(ApplicationTest, QueryAnswers)
{
    // Starts at a value no answer below produces, so the 1.0 after the unanswered query must have
    // been written by the sender.
    float rate = -1.0f;
    av_application_query_playback_rate(h, 1500, &rate);
    // The hook leaves 999 in the answer slot without setting the flag. A sender that ignored the
    // flag would return 0.999 here.
    EXPECT_FLOAT_EQ(rate, 1.0f) << "unanswered";
    ASSERT_EQ(rec.queries.size(), 1u);
    // The question for a rate has type 2 with its argument 1500 in the first integer; the DNS
    // question below has type 1 with the host in the text argument.
    EXPECT_EQ(first_diff(rec.queries[0], Image(2080).i32(0, 2).i32(4, 1500).b), -1);

    rec.query_answers = true;
    // The application answers in thousandths: 1250 becomes 1.25 and 500 becomes 0.5.
    rec.query_answer = 1250;
    av_application_query_playback_rate(h, 0, &rate);
    EXPECT_FLOAT_EQ(rate, 1.25f);
    rec.query_answer = 500;
    av_application_query_playback_rate(h, 0, &rate);
    EXPECT_FLOAT_EQ(rate, 0.5f);

    // Also sets query_answers back to false, so the DNS query begins unanswered.
    rec = Recorder();
    int32_t answer = -1;
    av_application_query_dns(h, "media.example", &answer);
    // The unanswered case writes 0 over the caller's -1, and does not pick up the 999 from the
    // hook.
    EXPECT_EQ(answer, 0) << "unanswered";
    ASSERT_EQ(rec.queries.size(), 1u);
    EXPECT_EQ(first_diff(rec.queries[0], Image(2080).i32(0, 1).str(16, "media.example").b), -1);

    rec.query_answers = true;
    rec.query_answer = 42;
    av_application_query_dns(h, "media.example", &answer);
    EXPECT_EQ(answer, 42);

    // Missing arguments: nothing asked.
    rec = Recorder();
    av_application_query_dns(h, nullptr, &answer);
    av_application_query_dns(h, "media.example", nullptr);
    av_application_query_playback_rate(h, 1, nullptr);
    av_application_query(h, nullptr);
    EXPECT_EQ(rec.total(), 0u);

    AVAppQueryRecord q;
    std::memset(&q, 0, sizeof(q));
    // A type that neither query helper uses, which shows that the plain call passes the record on
    // without looking at the type.
    q.query_type = 9;
    av_application_query(h, &q);
    ASSERT_EQ(rec.queries.size(), 1u);
    EXPECT_EQ(q.answered, 0);
    EXPECT_EQ(q.answer_int1, 999) << "the application writes into the caller's record";
}

// Every sender, with the context missing, with no hooks, and with every hook
// but the one it needs: nothing is called and 0 is returned.
TEST(ApplicationMissing, NoContextOrNoHookIsANoOp)
{
    // Zeroed statics are enough as arguments, since in this test no hook is meant to receive them.
    // As statics they can also be used by the lambdas without a capture.
    static AVAppHttpRecord http;
    static AVAppIoTrafficRecord traffic;
    static AVAppIoControlRecord ctl;
    static AVAppAsyncStatisticRecord astat;
    static AVAppAsyncReadSpeedRecord speed;
    static AVAppIoStatusRecord status;
    static AVAppDnsQueryRecord dnsq;
    static AVAppQueryRecord query;
    static uint8_t srt[456];
    static int32_t code = 1;
    static int32_t dns_answer;
    static float rate;

    struct Case {
        const char *name;
        // The hook whose absence must silence the sender; install leaves exactly this one out in
        // the second variant.
        Hook hook;
        std::function<int(AVApplicationContext *)> send;
    };
    const std::vector<Case> cases = {
        {"on_http_event", EVENT, [](AVApplicationContext *c) { return av_application_on_http_event(c, 1, &http); }},
        {"will_http_open", EVENT, [](AVApplicationContext *c) { av_application_will_http_open(c, kObj, "u", 1, 0); return 0; }},
        {"did_http_open", EVENT, [](AVApplicationContext *c) { av_application_did_http_open(c, kObj, "u", 0, 200, 1, 1, 2); return 0; }},
        {"will_http_seek", EVENT, [](AVApplicationContext *c) { av_application_will_http_seek(c, kObj, "u", 1, 1, 0); return 0; }},
        {"did_http_seek", EVENT, [](AVApplicationContext *c) { av_application_did_http_seek(c, kObj, "u", 1, 0, 206, 1, 2); return 0; }},
        {"io_traffic", EVENT, [](AVApplicationContext *c) { av_application_on_io_traffic(c, &traffic); return 0; }},
        {"did_io_tcp_read", EVENT, [](AVApplicationContext *c) { av_application_did_io_tcp_read(c, kObj, 10, 0, 3); return 0; }},
        {"io_control", EVENT, [](AVApplicationContext *c) { return av_application_on_io_control(c, 0x20003, &ctl); }},
        {"tcp_will_open", EVENT, [](AVApplicationContext *c) { return av_application_on_tcp_will_open(c, AF_INET); }},
        {"tcp_did_open", EVENT,
         [](AVApplicationContext *c) { AVAppTcpRecord t{}; return av_application_on_tcp_did_open(c, -1, -1, &t, 0, AF_INET, 1); }},
        {"async_statistic", EVENT, [](AVApplicationContext *c) { av_application_on_async_statistic(c, &astat); return 0; }},
        {"async_read_speed", EVENT, [](AVApplicationContext *c) { av_application_on_async_read_speed(c, &speed); return 0; }},
        {"dns_will_open", EVENT, [](AVApplicationContext *c) { av_application_on_dns_will_open(c, "h"); return 0; }},
        {"dns_did_open", EVENT, [](AVApplicationContext *c) { av_application_on_dns_did_open(c, "h", "1.2.3.4", 1, 1, 0, AF_INET, 0); return 0; }},
        {"url_changed", EVENT, [](AVApplicationContext *c) { av_application_on_url_changed(c, 1, 2); return 0; }},
        {"find_stream_info", EVENT, [](AVApplicationContext *c) { av_application_on_vyx_find_stream_info(c, kObj, 1); return 0; }},
        {"io_status", EVENT, [](AVApplicationContext *c) { av_application_on_io_status(c, &status); return 0; }},
        {"srt_event", EVENT, [](AVApplicationContext *c) { av_application_on_srt_event(c, srt); return 0; }},
        {"tcp_connect_ip_port", TCP_ADDRESS, [](AVApplicationContext *c) { av_application_did_tcp_connect_ip_port(c, 0, AF_INET, "1.2.3.4", 80); return 0; }},
        {"dns_event", DNS, [](AVApplicationContext *c) { av_application_on_dns_event(c, &dnsq); return 0; }},
        {"will_dns_query", DNS, [](AVApplicationContext *c) { av_application_will_dns_query(c, "h"); return 0; }},
        {"did_dns_query", DNS, [](AVApplicationContext *c) { av_application_did_dns_query(c, "h", 0, AF_INET, "1.2.3.4"); return 0; }},
        {"did_dns_addrinfo", DNS,
         [](AVApplicationContext *c) {
             // One entry of a family that is neither IPv4 nor IPv6 and has no address, so the walk
             // has an entry to step over but nothing to convert.
             struct addrinfo ai{};
             ai.ai_family = AF_UNIX;
             av_application_did_dns_addrinfo(c, "h", &ai);
             return 0;
         }},
        {"keyframe", KEYFRAME, [](AVApplicationContext *c) { av_application_did_keyframe_decode(c, "t"); return 0; }},
        {"rtmp_event", RTMP, [](AVApplicationContext *c) { av_application_on_rtmp_event(c, &code); return 0; }},
        {"rtmp_1st_vpacket", RTMP, [](AVApplicationContext *c) { av_application_rtmp_did_recv_1st_vpacket(c); return 0; }},
        {"rtmp_1st_apacket", RTMP, [](AVApplicationContext *c) { av_application_rtmp_did_recv_1st_apacket(c); return 0; }},
        {"query", QUERY, [](AVApplicationContext *c) { av_application_query(c, &query); return 0; }},
        {"query_dns", QUERY,
         [](AVApplicationContext *c) {
             // Set again on each call, because the row runs three times. An installed hook that
             // gives no answer leads to 0, whereas a missing hook must leave the caller's value
             // untouched.
             dns_answer = 77;
             av_application_query_dns(c, "h", &dns_answer);
             EXPECT_EQ(dns_answer, 77) << "answer left alone when nothing is asked";
             return 0;
         }},
        {"query_playback_rate", QUERY,
         [](AVApplicationContext *c) {
             // The same distinction as for DNS: 1.0 is the result of an unanswered question, while
             // without a hook the 7.0 stays.
             rate = 7.0f;
             av_application_query_playback_rate(c, 1, &rate);
             EXPECT_EQ(rate, 7.0f) << "answer left alone when nothing is asked";
             return 0;
         }},
    };

    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(tc.send(nullptr), 0);

        for (int variant = 0; variant < 2; variant++) {
            Recorder rec;
            // If a sender that returns an int reached the event hook after all, -99 would come
            // back instead of 0.
            rec.answer = -99;
            AVApplicationContext *h = nullptr;
            ASSERT_EQ(av_application_alloc(&h, &rec), 0);
            if (variant == 1)
                install(h, tc.hook);  // everything but the hook it needs
            // The tcp_did_open row passes descriptor -1, so there is no peer to report and the
            // installed address hook stays silent too.
            EXPECT_EQ(tc.send(h), 0);
            EXPECT_EQ(rec.total(), 0u) << (variant ? "all other hooks installed" : "no hooks");
            av_application_closep(&h);
        }
    }
}

// The HTTP senders are called in pairs, first without the source object and then without the url;
// either gap alone suppresses the event. The DNS query senders need their host and the keyframe
// sender its text in the same way.
TEST_F(ApplicationTest, HttpSendersNeedUrlContextAndUrl)
{
    av_application_will_http_open(h, nullptr, "u", 1, 0);
    av_application_will_http_open(h, kObj, nullptr, 1, 0);
    av_application_did_http_open(h, nullptr, "u", 0, 200, 1, 1, 2);
    av_application_did_http_open(h, kObj, nullptr, 0, 200, 1, 1, 2);
    av_application_will_http_seek(h, nullptr, "u", 1, 1, 0);
    av_application_will_http_seek(h, kObj, nullptr, 1, 1, 0);
    av_application_did_http_seek(h, nullptr, "u", 1, 0, 206, 1, 2);
    av_application_did_http_seek(h, kObj, nullptr, 1, 0, 206, 1, 2);
    av_application_will_dns_query(h, nullptr);
    av_application_did_dns_query(h, nullptr, 0, AF_INET, "1.2.3.4");
    av_application_did_keyframe_decode(h, nullptr);
    EXPECT_EQ(rec.total(), 0u);
}

// ---------------------------------------------------------------------------
// TCP did-open.

struct Fd {
    // Holds one descriptor, with -1 for none. connect_loopback stores straight into this field, so
    // whatever it had opened when it gave up is closed by the destructor. Copying is forbidden
    // because two owners would close the same number twice.
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { if (fd >= 0) close(fd); }
};

// Connects a client to a listener on the loopback address; port 0 picks one.
// Returns false (and leaves the fds closed) when the port cannot be bound.
bool connect_loopback(int family, const char *addr, uint16_t port, Fd &listener, Fd &client,
                      Fd &server, uint16_t *bound_port)
{
    // One buffer serves for binding, for reading back the chosen port and for connecting, and is
    // large enough for both address families.
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto *in = reinterpret_cast<sockaddr_in *>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        inet_pton(AF_INET, addr, &in->sin_addr);
        len = sizeof(*in);
    } else {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, addr, &in6->sin6_addr);
        len = sizeof(*in6);
    }
    listener.fd = socket(family, SOCK_STREAM, 0);
    if (listener.fd < 0)
        return false;
    int one = 1;
    // Lets a fixed port be bound again while connections from an earlier run are still in
    // TIME_WAIT.
    setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(listener.fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(listener.fd, 1) != 0)
        return false;
    socklen_t blen = sizeof(ss);
    // With port 0 the kernel picks the port only at bind time. Reading the address back puts the
    // real port into ss, which the connect and the returned port below depend on.
    getsockname(listener.fd, reinterpret_cast<sockaddr *>(&ss), &blen);
    client.fd = socket(family, SOCK_STREAM, 0);
    // A blocking connect completes as soon as the connection sits in the listener's backlog, so
    // one thread can connect first and accept afterwards.
    if (client.fd < 0 || connect(client.fd, reinterpret_cast<sockaddr *>(&ss), len) != 0)
        return false;
    server.fd = accept(listener.fd, nullptr, nullptr);
    *bound_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                          : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return server.fd >= 0;
}

TEST_F(ApplicationTest, TcpDidOpenConnectedPeer)
{
    struct {
        int family;
        const char *addr;
        uint16_t port;  // 0: any free port
        int32_t want_family;
    } cases[] = {
        {AF_INET, "127.0.0.1", 0, 2},
        {AF_INET, "127.0.0.1", 443, 2},
        {AF_INET6, "::1", 0, 10},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(std::string(tc.addr) + " port " + std::to_string(tc.port));
        // Declared inside the loop so that the sockets of one case are closed before the next one
        // binds.
        Fd listener, client, server;
        uint16_t port = 0;
        // A case that cannot be set up is skipped with a note and does not fail the test: binding
        // port 443 can need privileges, and IPv6 may be switched off on the machine.
        if (!connect_loopback(tc.family, tc.addr, tc.port, listener, client, server, &port)) {
            std::printf("note: skipping %s port %u: %s\n", tc.addr, tc.port, std::strerror(errno));
            continue;
        }
        rec = Recorder();
        rec.answer = 5;
        AVAppTcpRecord tcp;
        std::memset(&tcp, 0, sizeof(tcp));
        // The family argument is what the connect was asked for; the record
        // takes the peer's.
        int ret = av_application_on_tcp_did_open(h, 0, client.fd, &tcp, 1, AF_UNSPEC, 12);
        // The result of the call is the answer of the event hook, not a status of the address
        // lookup.
        EXPECT_EQ(ret, 5);

        EXPECT_STREQ(tcp.ip, tc.addr);
        // The bound port is in host byte order, so the record must have been converted from the
        // network order of the socket address.
        EXPECT_EQ(tcp.port, port);
        EXPECT_EQ(tcp.family, tc.want_family);
        EXPECT_EQ(tcp.fd, client.fd);
        EXPECT_EQ(tcp.is_audio, 1);
        EXPECT_EQ(tcp.duration, 12);
        EXPECT_EQ(tcp.error, 0);

        // A connected peer is reported twice, through the address hook and in the event record,
        // and both must carry the same values.
        ASSERT_EQ(rec.tcp_addresses.size(), 1u);
        EXPECT_EQ(rec.tcp_addresses[0].error, 0);
        EXPECT_EQ(rec.tcp_addresses[0].family, tc.want_family);
        EXPECT_EQ(rec.tcp_addresses[0].ip, tc.addr);
        EXPECT_EQ(rec.tcp_addresses[0].port, port);

        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0].id, AVAPP_CTRL_DID_TCP_OPEN);
        EXPECT_EQ(rec.events[0].size, 224u);
        EXPECT_EQ(rec.events[0].ptr, &tcp) << "the caller's record is sent";
        // The hook copied the record during the call. Equality with the final state shows that it
        // was completely filled before the event went out and not changed afterwards.
        EXPECT_EQ(rec.events[0].bytes, copy_bytes(&tcp, sizeof(tcp)));
        if (tc.port) {
            EXPECT_EQ(port, tc.port);
        }
    }
}

// Puts a descriptor over 0 for the life of the guard and restores stdin.
struct StdinGuard {
    // A duplicate of the original stdin, or -1 if it was closed; the destructor chooses its way of
    // restoring by this value.
    int saved;
    StdinGuard()
    {
        saved = dup(0);
        if (saved < 0) {  // stdin closed: hold 0 so that new sockets never get it
            int n = open("/dev/null", O_RDONLY);
            // The lowest free number is used for a new descriptor, so with stdin closed this is
            // normally 0 already and must stay open. Only another number has to be moved onto 0
            // and closed.
            if (n > 0) {
                dup2(n, 0);
                close(n);
            }
        }
    }
    ~StdinGuard()
    {
        if (saved >= 0) {
            // dup2 closes whatever the test has put on 0 before it puts the original back, so no
            // separate close is needed.
            dup2(saved, 0);
            close(saved);
        } else {
            // Stdin was closed at the start, so closing 0 again is the restored state.
            close(0);
        }
    }
    StdinGuard(const StdinGuard &) = delete;
    StdinGuard &operator=(const StdinGuard &) = delete;
};

TEST_F(ApplicationTest, TcpDidOpenLeavesAddressWithoutPeer)
{
    // Declared first, so it is destroyed last and stdin comes back after the sockets are closed.
    // It also keeps 0 occupied, so none of the sockets created below can be given that number.
    StdinGuard stdin_guard;
    Fd unconnected(socket(AF_INET, SOCK_STREAM, 0));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Fd unix_a(pair[0]), unix_b(pair[1]);
    ASSERT_GT(unconnected.fd, 0);

    // Descriptor 0 is a connected socket here, so a sender that looked at it
    // would find a peer.
    Fd listener, client, server;
    uint16_t port = 0;
    ASSERT_TRUE(connect_loopback(AF_INET, "127.0.0.1", 0, listener, client, server, &port));
    // From here on 0 refers to the same connection as client.fd, while client still owns its own
    // number.
    ASSERT_EQ(dup2(client.fd, 0), 0);

    struct {
        const char *name;
        int fd;
        int family_arg;
        // Without a peer the family comes from the argument, as in the first three rows. The
        // socket pair does have a peer, of family AF_UNIX, so its row expects 0 and not the
        // AF_INET that was passed.
        int32_t want_family;
    } cases[] = {
        {"fd 0", 0, AF_INET, 2},
        {"fd -1", -1, AF_INET6, 10},
        {"not connected", unconnected.fd, AF_INET, 2},
        {"unix peer", unix_a.fd, AF_INET, 0},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.name);
        rec = Recorder();
        AVAppTcpRecord tcp;
        std::memset(&tcp, 0, sizeof(tcp));
        std::strcpy(tcp.ip, "192.0.2.7");  // from an earlier attempt
        tcp.port = 8080;
        // A value that no case expects, so the family must have been written by the sender even
        // where address and port are left alone.
        tcp.family = 99;
        av_application_on_tcp_did_open(h, -111, tc.fd, &tcp, 0, tc.family_arg, 15000);
        EXPECT_STREQ(tcp.ip, "192.0.2.7");
        EXPECT_EQ(tcp.port, 8080);
        EXPECT_EQ(tcp.family, tc.want_family);
        EXPECT_EQ(tcp.error, -111);
        EXPECT_EQ(tcp.fd, tc.fd);
        EXPECT_EQ(tcp.duration, 15000);
        // The address hook is only for known peers, but the event itself is still sent with the
        // error and the duration.
        EXPECT_TRUE(rec.tcp_addresses.empty());
        ASSERT_EQ(rec.events.size(), 1u);
        EXPECT_EQ(rec.events[0].id, AVAPP_CTRL_DID_TCP_OPEN);
        EXPECT_EQ(rec.events[0].bytes, copy_bytes(&tcp, sizeof(tcp)));
    }
}

// ---------------------------------------------------------------------------
// Reporting a resolved list.

struct AddrList {
    // Entry i of ai belongs to entry i of sa. The pointers between them are not set here, since
    // both vectors can move their contents as they grow.
    std::vector<addrinfo> ai;
    std::vector<sockaddr_storage> sa;
    // Appends one entry and returns the list for chaining. Without a text the entry gets only a
    // family. The length in ai_addrlen doubles as the mark for link: 0 means that the entry gets
    // no address.
    AddrList &add(int family, const char *text, int flags = 0, bool with_addr = true)
    {
        addrinfo a{};
        sockaddr_storage s{};
        a.ai_family = family;
        a.ai_flags = flags;
        if (family == AF_INET && text) {
            auto *in = reinterpret_cast<sockaddr_in *>(&s);
            in->sin_family = AF_INET;
            inet_pton(AF_INET, text, &in->sin_addr);
            a.ai_addrlen = sizeof(*in);
        } else if (family == AF_INET6 && text) {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&s);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, text, &in6->sin6_addr);
            a.ai_addrlen = sizeof(*in6);
        } else {
            s.ss_family = (sa_family_t)family;
            a.ai_addrlen = sizeof(sa_family_t);
        }
        if (!with_addr)
            a.ai_addrlen = 0;
        ai.push_back(a);
        sa.push_back(s);
        return *this;
    }
    // Sets the pointers for the current storage. It has to be called after the last add and on the
    // final copy of the list, because a copied list would still point into the one it was copied
    // from.
    addrinfo *link()
    {
        for (size_t i = 0; i < ai.size(); i++) {
            bool has = ai[i].ai_addrlen != 0;
            ai[i].ai_addr = has ? reinterpret_cast<sockaddr *>(&sa[i]) : nullptr;
            ai[i].ai_next = i + 1 < ai.size() ? &ai[i + 1] : nullptr;
        }
        return ai.data();
    }
};

TEST_F(ApplicationTest, DidDnsAddrinfoReportsFirstUsableEntry)
{
    const char *host = "media.example";
    struct Case {
        const char *name;
        AddrList list;
        int32_t family;
        std::string ip;
    };
    std::vector<Case> cases;
    // In these rows the first IPv4 or IPv6 entry that has an address wins, with no preference
    // between the two families.
    cases.push_back({"only ipv6", AddrList().add(AF_INET6, "2001:db8::5"), AF_INET6, "2001:db8::5"});
    cases.push_back({"ipv4 first", AddrList().add(AF_INET, "127.0.0.2").add(AF_INET6, "::1"), AF_INET, "127.0.0.2"});
    cases.push_back({"other family skipped", AddrList().add(AF_UNIX, nullptr).add(AF_INET, "127.0.0.1"), AF_INET,
                     "127.0.0.1"});
    cases.push_back({"ipv4 without address skipped",
                     AddrList().add(AF_INET, "10.9.9.9", 0, false).add(AF_INET6, "::1"), AF_INET6, "::1"});
    // With AI_NUMERICHOST the host is itself an address, so an entry of another family is reported
    // with its own family and the host text as the address.
    cases.push_back({"numeric host of other family", AddrList().add(AF_UNIX, nullptr, AI_NUMERICHOST), AF_UNIX, host});
    // No entry qualifies: the first has another family without the numeric flag, the second has no
    // address. One record is still sent, with family 0 and no address text.
    cases.push_back({"empty walk", AddrList().add(AF_UNIX, nullptr).add(AF_INET, "10.9.9.9", 0, false), 0, ""});

    for (Case &tc : cases) {
        SCOPED_TRACE(tc.name);
        rec = Recorder();
        // The list is linked here, on the element in the vector, because filling cases has copied
        // it.
        av_application_did_dns_addrinfo(h, host, tc.list.link());
        ASSERT_EQ(rec.dns.size(), 1u);
        EXPECT_EQ(rec.total(), 1u);
        Bytes want = Image(4216).i32(0, 2).str(20, host).i32(4116, tc.family).str(4120, tc.ip).b;
        EXPECT_EQ(first_diff(rec.dns[0], want), -1);
    }

    // A list from the system resolver for a numeric host (no lookup traffic).
    addrinfo hints{}, *res = nullptr;
    hints.ai_flags = AI_NUMERICHOST;
    // Asks for one socket type only; otherwise the resolver may return the same address several
    // times, once per type.
    hints.ai_socktype = SOCK_STREAM;
    ASSERT_EQ(getaddrinfo("127.0.0.1", "80", &hints, &res), 0);
    rec = Recorder();
    av_application_did_dns_addrinfo(h, "127.0.0.1", res);
    // The hook has copied the record, so the list can be released before the checks, even if one
    // of them ends the test early.
    freeaddrinfo(res);
    ASSERT_EQ(rec.dns.size(), 1u);
    EXPECT_EQ(first_diff(rec.dns[0], Image(4216).i32(0, 2).str(20, "127.0.0.1").i32(4116, AF_INET)
                                         .str(4120, "127.0.0.1").b), -1);

    rec = Recorder();
    AddrList one;
    one.add(AF_INET, "127.0.0.1");
    av_application_did_dns_addrinfo(h, host, nullptr);
    av_application_did_dns_addrinfo(h, nullptr, one.link());
    EXPECT_EQ(rec.total(), 0u) << "host name and list are both needed";
}

}  // namespace
