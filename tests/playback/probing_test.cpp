// The probing settings the read thread gives the input open, by the name of
// the input: what the dictionary handed to avformat_open_input holds, the
// live flag and the codec options, for each kind of source. The open itself
// is refused (this test links with --wrap=avformat_open_input), so no
// network is used.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include "player/ff_ffplay.h"
#include "session.hpp"

namespace {

using Dict = std::map<std::string, std::string>;

Dict dict_of(const AVDictionary *d) {
    Dict out;
    const AVDictionaryEntry *t = nullptr;
    while ((t = av_dict_get(d, "", t, AV_DICT_IGNORE_SUFFIX)))
        out[t->key] = t->value;
    return out;
}

std::mutex g_mutex;
std::string g_opened;  // the name given to the last open
Dict g_options;        // the options given with it

}  // namespace

extern "C" int __real_avformat_open_input(AVFormatContext **ps, const char *url, AVInputFormat *fmt,
                                          AVDictionary **options);
extern "C" int __wrap_avformat_open_input(AVFormatContext **ps, const char *url, AVInputFormat *,
                                          AVDictionary **options) {
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_opened = url ? url : "";
        g_options = dict_of(options ? *options : nullptr);
    }
    // As a failed open does: the caller's context is freed.
    if (ps) {
        avformat_free_context(*ps);
        *ps = nullptr;
    }
    return AVERROR(ECONNREFUSED);
}

namespace {

using morvu::test::Session;

struct ProbeCase {
    const char *name;
    const char *url;
    int srt_probesize;           // player option "srt_probesize", 0: not set
    Dict format;                 // keys expected in the open's options ("" value: must be absent)
    int live;                    // the player's live flag afterwards
    bool skip_options;           // codec options "skip_frame" and "skip_loop_filter" set to "0"
};

void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class ReadThreadProbing : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ReadThreadProbing, OptionsHandedToTheOpen) {
    const ProbeCase &c = GetParam();
    Session s(c.url);
    // A host time-out, removed for RTMP and RTSP only.
    vyxmp_set_option(s.mp, FFP_OPT_CATEGORY_FORMAT, "timeout", "5000000");
    if (c.srt_probesize)
        s.set_player_option("srt_probesize", c.srt_probesize);
    ASSERT_EQ(vyxmp_prepare_async(s.mp), 0);
    HostMsgRecord err;
    ASSERT_TRUE(s.wait_for(FFP_MSG_ERROR, 10000, &err));
    EXPECT_EQ(err.arg1, AVERROR(ECONNREFUSED));

    Dict opened;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        EXPECT_EQ(g_opened, c.url);
        opened = g_options;
    }
    EXPECT_EQ(opened["scan_all_pmts"], "1");
    for (const auto &kv : c.format) {
        if (kv.second.empty())
            EXPECT_EQ(opened.count(kv.first), 0u) << kv.first;
        else
            EXPECT_EQ(opened[kv.first], kv.second) << kv.first;
    }
    FFPlayer *ffp = s.mp->ffplayer;
    EXPECT_EQ(ffp->is_live, c.live);
    ASSERT_NE(ffp->is, nullptr);
    Dict codec = dict_of(ffp->is->codec_opts);
    EXPECT_EQ(codec.count("skip_frame"), c.skip_options ? 1u : 0u);
    EXPECT_EQ(codec.count("skip_loop_filter"), c.skip_options ? 1u : 0u);
    if (c.skip_options) {
        EXPECT_EQ(codec["skip_frame"], "0");
        EXPECT_EQ(codec["skip_loop_filter"], "0");
    }
    // The handle's own options are untouched by the session.
    EXPECT_EQ(dict_of(ffp->format_opts).count("fpsprobesize"), 0u);
    EXPECT_EQ(dict_of(ffp->codec_opts).count("skip_frame"), 0u);
    s.finish();
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReadThreadProbing,
    ::testing::Values(
        ProbeCase{"rtmp", "rtmp://127.0.0.1/live/stream", 0,
                  {{"timeout", ""}, {"fpsprobesize", "5"}, {"probesize", ""}}, 0, false},
        ProbeCase{"rtsp", "RTSP://127.0.0.1/stream", 0, {{"timeout", ""}, {"fpsprobesize", "5"}}, 0, false},
        ProbeCase{"flv", "http://127.0.0.1/live/stream.flv", 0,
                  {{"timeout", "5000000"}, {"fpsprobesize", "1"}, {"probesize", "20000"}}, 1, false},
        ProbeCase{"flv_upper_case", "HTTP://127.0.0.1/LIVE/STREAM.FLV?k=1", 0,
                  {{"fpsprobesize", "1"}, {"probesize", "20000"}}, 1, false},
        ProbeCase{"srt", "srt://127.0.0.1:9000?streamid=live", 0,
                  {{"timeout", "5000000"}, {"fpsprobesize", "0"}, {"probesize", "10240"}}, 1, true},
        ProbeCase{"srt_probesize", "srt://127.0.0.1:9000", 16000, {{"probesize", "16000"}}, 1, true},
        ProbeCase{"m3u8", "http://127.0.0.1/hls/index.m3u8", 0,
                  {{"timeout", "5000000"}, {"fpsprobesize", "3"}, {"probesize", ""}}, 0, false},
        ProbeCase{"mp4", "https://127.0.0.1/vod/clip.mp4", 0, {{"fpsprobesize", "1"}, {"probesize", ""}}, 0, false},
        ProbeCase{"file", "/tmp/clip.flv", 0,
                  {{"timeout", "5000000"}, {"fpsprobesize", ""}, {"probesize", ""}}, 0, false}),
    [](const ::testing::TestParamInfo<ProbeCase> &i) { return std::string(i.param.name); });

}  // namespace
