// Input open with a demuxer that reads its header with the open options.
#include <gtest/gtest.h>

#include <map>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace {

// Opens inputs with a demuxer record built in memory and checks which header callback runs, which
// options it sees and what the caller gets back. make_format sets both header callbacks, one or
// neither, and the callbacks report through g_call. The fixture resets g_call before each test, so
// a test that wants a failing header sets the result in its own body.
struct HeaderCall {
    int calls = 0;
    int plain_calls = 0;
    std::map<std::string, std::string> options;
    int result = 0;
};
// Global because the callbacks are plain function pointers that receive nothing belonging to the
// test.
HeaderCall g_call;

// Copying into a sorted map makes the comparisons independent of the order in the dictionary. A
// null dictionary gives an empty map.
std::map<std::string, std::string> to_map(const AVDictionary *d) {
    std::map<std::string, std::string> m;
    const AVDictionaryEntry *e = nullptr;
    // Handing the previous entry back continues the walk after it; the null start begins at the
    // first entry.
    while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX)))
        m[e->key] = e->value;
    return m;
}

int read_header2(AVFormatContext *s, AVDictionary **options) {
    g_call.calls++;
    // Taken before the write below, so the demuxer's own key never shows up in the recorded
    // options.
    g_call.options = to_map(options ? *options : nullptr);
    // The demuxer may change its copy; the caller's dictionary is its own.
    av_dict_set(options, "written-by-demuxer", "1", 0);
    return g_call.result;
}
int plain_read_header(AVFormatContext *) {
    g_call.plain_calls++;
    return 0;
}
int read_packet(AVFormatContext *, AVPacket *) { return AVERROR_EOF; }

// The record starts zeroed, so a callback that is not asked for stays null. The context keeps a
// pointer to the caller's record, which must outlive it.
AVInputFormat make_format(bool with_header2, bool with_plain) {
    AVInputFormat f{};
    f.name = "header2test";
    f.long_name = "read_header2 test demuxer";
    // With this flag no I/O context is opened, so the made-up URL needs no protocol behind it.
    f.flags = AVFMT_NOFILE;
    if (with_header2)
        f.read_header2 = read_header2;
    if (with_plain)
        f.read_header = plain_read_header;
    f.read_packet = read_packet;
    return f;
}

class OpenInput : public ::testing::Test {
protected:
    void SetUp() override { g_call = HeaderCall{}; }
};

TEST_F(OpenInput, HeaderReaderGetsTheOptionsAsPassed) {
    AVInputFormat fmt = make_format(true, true);
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "probesize", "5000", 0);       // consumed by the context
    av_dict_set(&opts, "cur_file_no", "3", 0);        // nobody's option
    AVFormatContext *ctx = nullptr;
    // On return opts holds only what was not consumed: probesize has moved into the context,
    // cur_file_no remains.
    ASSERT_EQ(avformat_open_input(&ctx, "header2test:x", &fmt, &opts), 0);
    EXPECT_EQ(g_call.calls, 1);
    EXPECT_EQ(g_call.plain_calls, 0);  // read_header2 takes precedence
    EXPECT_EQ(g_call.options, (std::map<std::string, std::string>{{"probesize", "5000"}, {"cur_file_no", "3"}}));
    // The caller gets back what nobody consumed, untouched by the demuxer.
    EXPECT_EQ(to_map(opts), (std::map<std::string, std::string>{{"cur_file_no", "3"}}));
    EXPECT_EQ(ctx->probesize, 5000);
    avformat_close_input(&ctx);
    av_dict_free(&opts);
}

// read_header2 writes through its options pointer unconditionally, so this also needs the library
// to pass a valid pointer when the caller gives none.
TEST_F(OpenInput, WithoutOptionsTheHeaderReaderGetsAnEmptyDictionary) {
    AVInputFormat fmt = make_format(true, false);
    AVFormatContext *ctx = nullptr;
    ASSERT_EQ(avformat_open_input(&ctx, "header2test:x", &fmt, nullptr), 0);
    EXPECT_EQ(g_call.calls, 1);
    EXPECT_TRUE(g_call.options.empty());
    avformat_close_input(&ctx);
}

TEST_F(OpenInput, FailingHeaderReaderFailsTheOpen) {
    AVInputFormat fmt = make_format(true, false);
    g_call.result = AVERROR_INVALIDDATA;
    AVDictionary *opts = nullptr;
    av_dict_set(&opts, "cur_file_no", "0", 0);
    AVFormatContext *ctx = nullptr;
    EXPECT_EQ(avformat_open_input(&ctx, "header2test:x", &fmt, &opts), AVERROR_INVALIDDATA);
    // A failed open frees the context and nulls the pointer, so there is nothing to close; the
    // dictionary is still the caller's to free.
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(g_call.calls, 1);
    av_dict_free(&opts);
}

TEST_F(OpenInput, PlainHeaderReaderStillUsed) {
    AVInputFormat fmt = make_format(false, true);
    AVFormatContext *ctx = nullptr;
    ASSERT_EQ(avformat_open_input(&ctx, "header2test:x", &fmt, nullptr), 0);
    EXPECT_EQ(g_call.plain_calls, 1);
    EXPECT_EQ(g_call.calls, 0);
    avformat_close_input(&ctx);
}

TEST_F(OpenInput, DemuxerWithoutHeaderReaderOpens) {
    AVInputFormat fmt = make_format(false, false);
    AVFormatContext *ctx = nullptr;
    ASSERT_EQ(avformat_open_input(&ctx, "header2test:x", &fmt, nullptr), 0);
    avformat_close_input(&ctx);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST_F(OpenInput, DeprecatedDemuxerOpenUsesTheHeaderReader) {
    AVInputFormat fmt = make_format(true, true);
    AVFormatContext *ctx = avformat_alloc_context();
    ASSERT_NE(ctx, nullptr);
    ctx->iformat = &fmt;
    ASSERT_EQ(av_demuxer_open(ctx), 0);
    EXPECT_EQ(g_call.calls, 1);
    EXPECT_EQ(g_call.plain_calls, 0);
    EXPECT_TRUE(g_call.options.empty());
    // The callback reads the result on each call, so the same context can first succeed and then
    // fail.
    g_call.result = AVERROR(EIO);
    EXPECT_EQ(av_demuxer_open(ctx), AVERROR(EIO));
    // The record lives on this test's stack, so it is detached before the context is freed.
    ctx->iformat = nullptr;
    avformat_free_context(ctx);
}
#pragma GCC diagnostic pop

}  // namespace
