// The engine object: its option table (defaults, limits, shared fields),
// the option dictionaries by category, the log-level mapping, and the
// control operations prepare, seek, position, duration and loop against a
// fake stream layer.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "log_capture.hpp"
#include "player_test_fakes.hpp"

using morvu::test::FakeLayer;
using morvu::test::LayerEvent;
using morvu::test::LogCapture;

namespace {

// Exercises the engine object directly, with no handle and no message thread in between. The tests
// set options through the av_opt calls or the category dictionaries, prepare a stream, and compare
// return values, fields and captured log lines with what the fake layer recorded. The fake layer
// is one shared object, so a case resets it first, then sets its duration, start time or failure
// flags, and prepares last. Looping tests build a fresh engine per case, because options and
// stream state would otherwise carry over from one case to the next.
auto *const g_env = ::testing::AddGlobalTestEnvironment(new morvu::test::EngineEnvironment);

// An engine object with a pipeline that opens an audio output; any stream
// left open is closed with it.
struct Engine {
    FFPlayer *ffp = ffp_create();
    Engine()
    {
        // Without a pipeline no audio output can be opened and prepare returns -1, so the engine
        // gets one up front; PrepareFailures takes it away again.
        if (ffp)
            ffp->pipeline = morvu::test::make_test_pipeline();
    }
    ~Engine()
    {
        // Closes the stream, if one was opened, before the object that owns it is destroyed. With
        // no stream the call returns 0, so an engine that was never prepared can take the same
        // path.
        ffp_wait_stop_l(ffp);
        ffp_destroy(ffp);
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixture's engine already exists at this point, but it has opened no stream, so the
        // reset loses nothing that belongs to it.
        FakeLayer::get().reset();
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can use e.ffp
        // without checking it again.
        ASSERT_NE(e.ffp, nullptr);
    }
    FakeLayer &layer = FakeLayer::get();
    Engine e;
};

// ---------------------------------------------------------------------
// Option table

struct IntOption {
    const char *name;
    // Both limits are inclusive. They are 64-bit so that the test can step one past them even
    // where they are INT_MIN and INT_MAX: -2147483649 and 2147483648 are still representable.
    int64_t def, min, max;
};

// Columns are name, default, minimum, maximum. The row for "framedrop", for example, says that it
// reads 0 on a new object, takes -1 and 120, and refuses -2 and 121.
const IntOption kIntOptions[] = {
    {"an", 0, 0, 1},
    {"vn", 0, 0, 1},
    {"nodisp", 0, 0, 1},
    {"volume", 100, 0, 100},
    {"nosound", 0, 0, 1},
    {"multiplay", 0, 0, 1},
    {"fast", 0, 0, 1},
    {"loop", 1, INT_MIN, INT_MAX},
    {"infbuf", 0, 0, 1},
    {"framedrop", 0, -1, 120},
    {"seek-at-start", 0, 0, INT_MAX},
    {"subtitle", 0, 0, 1},
    {"rdftspeed", 0, 0, INT_MAX},
    {"find_stream_info", 1, 0, 1},
    {"max-fps", 31, -1, 121},
    {"overlay-format", 842225234, INT_MIN, INT_MAX},
    {"start-on-prepared", 1, 0, 1},
    {"video-pictq-size", 3, 3, 16},
    {"max-buffer-size", 15728640, 0, 15728640},
    {"min-frames", 50000, 2, 50000},
    {"first-high-water-mark-ms", 100, 100, 5000},
    {"next-high-water-mark-ms", 1000, 100, 5000},
    {"last-high-water-mark-ms", 5000, 100, 5000},
    {"chase-stop-cache-duration", 4000, 4000, 10000},
    {"buffering_check", 500, 50, 500},
    {"end_buffering_cache", 1600, 500, 1600},
    {"srt_probesize", 10240, 8000, 20480},
    {"min_cache_duration", 1000, 500, 5000},
    {"max_cache_duration", 5000, 2000, 50000},
    {"min-min-frames", 5, 2, 5},
    {"play_flag", 0, 0, INT_MAX},
    {"packet-buffering", 1, 0, 1},
    {"sync-av-start", 1, 0, 1},
    {"no-time-adjust", 0, 0, 1},
    {"enable-accurate-seek", 0, 0, 1},
    {"accurate-seek-timeout", 5000, 0, 5000},
    {"skip-calc-frame-rate", 0, 0, 1},
    {"get-frame-mode", 0, 0, 1},
    {"async-init-decoder", 0, 0, 1},
    {"videotoolbox", 0, 0, 1},
    {"videotoolbox-max-frame-width", 0, 0, INT_MAX},
    {"videotoolbox-async", 0, 0, 1},
    {"videotoolbox-wait-async", 1, 0, 1},
    {"videotoolbox-handle-resolution-change", 1, 0, 1},
    {"mediacodec", 0, 0, 2},
    {"mediacodec-auto-rotate", 0, 0, 1},
    {"mediacodec-all-videos", 0, 0, 1},
    {"mediacodec-avc", 0, 0, 1},
    {"mediacodec-hevc", 0, 0, 1},
    {"mediacodec-mpeg2", 0, 0, 1},
    {"mediacodec-mpeg4", 0, 0, 1},
    {"mediacodec-handle-resolution-change", 1, 0, 1},
    {"opensles", 0, 0, 1},
    {"soundtouch", 0, 0, 1},
    {"mediacodec-sync", 0, 0, 1},
    {"vyxmeta-delay-init", 0, 0, 1},
    {"render-wait-start", 0, 0, 1},
};

TEST_F(EngineTest, IntegerOptionsHaveTheirDefaultsAndLimits)
{
    for (const IntOption &o : kIntOptions) {
        SCOPED_TRACE(o.name);
        // A fresh object for each option: "mediacodec" shares its field.
        Engine fresh;
        FFPlayer *ffp = fresh.ffp;
        // No option has this value as its default, so a getter that reported success without
        // writing would fail the comparison.
        int64_t v = -12345;
        ASSERT_EQ(av_opt_get_int(ffp, o.name, 0, &v), 0);
        EXPECT_EQ(v, o.def);
        const AVOption *opt = av_opt_find(ffp, o.name, nullptr, 0, 0);
        ASSERT_NE(opt, nullptr);
        EXPECT_TRUE(opt->flags & AV_OPT_FLAG_DECODING_PARAM);
        // "seek-at-start" is stored in 64 bits although its maximum is INT_MAX; the other options
        // in the table are plain ints. A mismatch between option type and field width would make
        // av_opt read or write the wrong number of bytes.
        EXPECT_EQ(opt->type, std::string(o.name) == "seek-at-start" ? AV_OPT_TYPE_INT64 : AV_OPT_TYPE_INT);

        // The order matters: the maximum is set last, and the loop over refused values relies on
        // finding it still in place.
        for (int64_t ok : {o.min, o.max}) {
            EXPECT_EQ(av_opt_set(ffp, o.name, std::to_string(ok).c_str(), 0), 0) << ok;
            ASSERT_EQ(av_opt_get_int(ffp, o.name, 0, &v), 0);
            EXPECT_EQ(v, ok);
        }
        // A value outside the range must give a negative error and leave the field alone. For
        // "volume" these are -1 and 101, and the option must still read 100 after both.
        for (int64_t bad : {o.min - 1, o.max + 1}) {
            EXPECT_LT(av_opt_set(ffp, o.name, std::to_string(bad).c_str(), 0), 0) << bad;
            ASSERT_EQ(av_opt_get_int(ffp, o.name, 0, &v), 0);
            EXPECT_EQ(v, o.max) << "a refused value changed the option";
        }
    }
}

TEST_F(EngineTest, OtherOptionsAndTheClassRecord)
{
    FFPlayer *ffp = e.ffp;
    double d = 0;
    ASSERT_EQ(av_opt_get_double(ffp, "preset-5-1-center-mix-level", 0, &d), 0);
    EXPECT_DOUBLE_EQ(d, 0.7071067811865476);
    // The range is -32 to 32 with both ends accepted; 32.5 shows that the limit is compared as a
    // double and not cut to 32 first.
    EXPECT_EQ(av_opt_set(ffp, "preset-5-1-center-mix-level", "-32", 0), 0);
    EXPECT_EQ(av_opt_set(ffp, "preset-5-1-center-mix-level", "32", 0), 0);
    EXPECT_LT(av_opt_set(ffp, "preset-5-1-center-mix-level", "32.5", 0), 0);
    EXPECT_LT(av_opt_set(ffp, "preset-5-1-center-mix-level", "-33", 0), 0);

    for (const char *name : {"iformat", "video-mime-type", "mediacodec-default-name"}) {
        // A non-null marker, so that finding nullptr afterwards proves the getter wrote it. The
        // marker is no heap address, which is why the free below is guarded against it.
        uint8_t *s = reinterpret_cast<uint8_t *>(1);
        // Without AV_OPT_ALLOW_NULL an unset string option is returned as an allocated empty
        // string, which would hide whether a default exists.
        ASSERT_EQ(av_opt_get(ffp, name, AV_OPT_ALLOW_NULL, &s), 0) << name;
        EXPECT_EQ(s, nullptr) << name;  // no default
        if (s != reinterpret_cast<uint8_t *>(1))
            av_free(s);
        EXPECT_EQ(av_opt_set(ffp, name, "x264", 0), 0);
        // The getter hands back a new copy that the caller owns, hence the av_free after the
        // comparison.
        ASSERT_EQ(av_opt_get(ffp, name, 0, &s), 0);
        EXPECT_STREQ(reinterpret_cast<char *>(s), "x264");
        av_free(s);
    }
    // Ties the option name "iformat" to the field iformat_name, so a table entry pointing at
    // another string field would be caught.
    EXPECT_STREQ(ffp->iformat_name, "x264");

    // The overlay formats are named constants of "overlay-format".
    struct Fcc { const char *name; int64_t code; };
    // The numbers are the values expected in the field after setting the option by name.
    // "fcc-rv32" gives 842225234, the same number kIntOptions lists as the default of
    // "overlay-format".
    for (Fcc f : {Fcc{"fcc-_es2", 844318047}, Fcc{"fcc-i420", 808596553}, Fcc{"fcc-yv12", 842094169},
                  Fcc{"fcc-rv16", 909203026}, Fcc{"fcc-rv24", 875714130}, Fcc{"fcc-rv32", 842225234},
                  Fcc{"fcc-bgra32", 1095911234}}) {
        EXPECT_EQ(av_opt_set(ffp, "overlay-format", f.name, 0), 0) << f.name;
        EXPECT_EQ(ffp->overlay_format, (uint32_t)f.code) << f.name;
    }

    // The AVClass pointer has to be the first member: av_opt and av_log receive a plain void
    // pointer and read the class from its start.
    const AVClass *c = *reinterpret_cast<const AVClass **>(ffp);
    EXPECT_EQ(c, &ffp_context_class);
    EXPECT_STREQ(c->class_name, "FFPlayer");
    EXPECT_STREQ(c->item_name(ffp), "FFPlayer");
    EXPECT_EQ(c->version, LIBAVUTIL_VERSION_INT);
    // No child objects are exposed, so an option search that includes children ends at this table.
    EXPECT_EQ(av_opt_child_next(ffp, nullptr), nullptr);
}

TEST_F(EngineTest, MediacodecAndMediacodecAvcShareAField)
{
    FFPlayer *ffp = e.ffp;
    ASSERT_EQ(av_opt_set_int(ffp, "mediacodec", 2, 0), 0);
    // Both names write mediacodec_avc, but each keeps its own range: "mediacodec" allows 0 to 2,
    // "mediacodec-avc" 0 to 1. A 2 stored through the first can be read through the second, yet
    // cannot be set through it.
    EXPECT_EQ(ffp->mediacodec_avc, 2);
    int64_t v = 0;
    ASSERT_EQ(av_opt_get_int(ffp, "mediacodec-avc", 0, &v), 0);
    EXPECT_EQ(v, 2);
    EXPECT_LT(av_opt_set_int(ffp, "mediacodec-avc", 2, 0), 0);
    ASSERT_EQ(av_opt_set_int(ffp, "mediacodec-avc", 0, 0), 0);
    ASSERT_EQ(av_opt_get_int(ffp, "mediacodec", 0, &v), 0);
    EXPECT_EQ(v, 0);

    // Through the player dictionary, applied at prepare.
    ffp_set_option_int(ffp, FFP_OPT_CATEGORY_PLAYER, "mediacodec", 2);
    // Storing in the dictionary does not touch the field; prepare applies it. The field was set to
    // 0 just above, so the 2 seen afterwards can only come from the dictionary.
    ASSERT_EQ(ffp_prepare_async_l(ffp, "fake://clip"), 0);
    EXPECT_EQ(ffp->mediacodec_avc, 2);
}

// ---------------------------------------------------------------------
// Option categories

std::string entry(AVDictionary *d, const char *key)
{
    // With flags 0 the whole key must match, so "k1" does not find "k1i". A dictionary that is
    // still null counts as empty and gives "(none)".
    const AVDictionaryEntry *t = av_dict_get(d, key, nullptr, 0);
    return t ? t->value : "(none)";
}

TEST_F(EngineTest, OptionsAreStoredInTheDictionaryOfTheirCategory)
{
    FFPlayer *ffp = e.ffp;
    // The position in this array is the category number minus one. The addresses of the fields are
    // kept, not the dictionaries, because a dictionary pointer is null until its first entry and
    // may change on a later set.
    AVDictionary **dicts[] = {&ffp->format_opts, &ffp->codec_opts, &ffp->sws_dict, &ffp->player_opts,
                              &ffp->swr_opts};
    for (int cat = 1; cat <= 5; cat++) {
        SCOPED_TRACE(cat);
        std::string key = "k" + std::to_string(cat);
        ffp_set_option(ffp, cat, key.c_str(), "text");
        ffp_set_option_int(ffp, cat, (key + "i").c_str(), -77);
        // Looks in all five dictionaries for both keys, so an option stored in the right place and
        // also in a wrong one is caught. For category 2, codec_opts must hold "text" and "-77"
        // while the other four hold neither key.
        for (int d = 1; d <= 5; d++) {
            EXPECT_EQ(entry(*dicts[d - 1], key.c_str()), d == cat ? "text" : "(none)") << "dictionary " << d;
            EXPECT_EQ(entry(*dicts[d - 1], (key + "i").c_str()), d == cat ? "-77" : "(none)") << "dictionary " << d;
        }
        ffp_set_option(ffp, cat, key.c_str(), nullptr);  // a null value deletes
        EXPECT_EQ(entry(*dicts[cat - 1], key.c_str()), "(none)");
    }

    // The two neighbours of the valid range 1 to 5, and a negative number. The option is dropped
    // with a log line that names the category.
    for (int cat : {0, 6, -1}) {
        SCOPED_TRACE(cat);
        LogCapture log;
        ffp_set_option_int(ffp, cat, "stray", 1);
        ffp_set_option(ffp, cat, "stray2", "x");
        EXPECT_TRUE(log.contains("unknown option category " + std::to_string(cat)));
        for (AVDictionary **d : dicts) {
            EXPECT_EQ(av_dict_get(*d, "stray", nullptr, 0), nullptr);
            EXPECT_EQ(av_dict_get(*d, "stray2", nullptr, 0), nullptr);
        }
    }
    ffp_set_option(nullptr, 1, "x", "y");  // nothing for a null player
    ffp_set_option_int(nullptr, 1, "x", 1);
}

// ---------------------------------------------------------------------
// Logging

TEST(EngineLog, LevelMappingBothWays)
{
    struct Pair { int from, to; };
    // Levels map in bands that end at the framework's constants, and 9, 17, 25, 41 and 49 are the
    // first values past a band's end. So 8 gives 7 but 9 gives 6. Info (32) and verbose (40) share
    // priority 4.
    for (Pair p : {Pair{AV_LOG_PANIC, 7}, Pair{AV_LOG_FATAL, 7}, Pair{9, 6}, Pair{AV_LOG_ERROR, 6}, Pair{17, 5},
                   Pair{AV_LOG_WARNING, 5}, Pair{25, 4}, Pair{AV_LOG_INFO, 4}, Pair{AV_LOG_VERBOSE, 4},
                   Pair{41, 3}, Pair{AV_LOG_DEBUG, 3}, Pair{49, 2}, Pair{AV_LOG_TRACE, 2}})
        EXPECT_EQ(ffp_log_level_to_android_priority(p.from), p.to) << "framework level " << p.from;

    // The log level belongs to the whole process, so it is saved here and put back for the tests
    // that follow.
    int saved = av_log_get_level();
    // Not an exact inverse of the mapping above: priority 4 gives AV_LOG_INFO although verbose
    // also maps to 4. Priorities above 7 silence the log, and 2 or less lets everything up to
    // trace through.
    for (Pair p : {Pair{9, AV_LOG_QUIET}, Pair{8, AV_LOG_QUIET}, Pair{7, AV_LOG_FATAL}, Pair{6, AV_LOG_ERROR},
                   Pair{5, AV_LOG_WARNING}, Pair{4, AV_LOG_INFO}, Pair{3, AV_LOG_DEBUG}, Pair{2, AV_LOG_TRACE},
                   Pair{1, AV_LOG_TRACE}, Pair{0, AV_LOG_TRACE}}) {
        EXPECT_EQ(ffp_android_priority_to_log_level(p.from), p.to) << "priority " << p.from;
        // The global setter takes an Android priority, not a framework level, and has to agree
        // with the mapping function.
        vyxmp_global_set_log_level(p.from);
        EXPECT_EQ(av_log_get_level(), p.to) << "priority " << p.from;
    }
    av_log_set_level(saved);
}

TEST(EngineLog, FrameworkLinesReachTheAndroidLogAtTheirPriority)
{
    int saved = av_log_get_level();
    // Both callbacks must filter and map alike; they differ in the context prefix checked below.
    for (int report : {0, 1}) {
        SCOPED_TRACE(report ? "report callback" : "plain callback");
        ffp_global_set_log_report(report);
        ffp_global_set_log_level(3);  // debug: framework level 48
        FFPlayer *ffp = ffp_create();
        LogCapture log;
        av_log(ffp, AV_LOG_VERBOSE, "line at forty\n");
        av_log(ffp, AV_LOG_DEBUG, "line at forty-eight\n");
        av_log(ffp, AV_LOG_TRACE, "line at fifty-six\n");
        ffp_global_set_log_level(5);  // warning: framework level 24
        av_log(ffp, AV_LOG_INFO, "info line above the level\n");
        av_log(ffp, AV_LOG_ERROR, "error line\n");
        std::vector<morvu::test::LogLine> lines = log.lines();
        // Returns a pointer into lines, so the vector must stay unchanged while a result is in
        // use.
        auto find = [&](const std::string &text) -> const morvu::test::LogLine * {
            for (const auto &l : lines)
                if (l.text.find(text) != std::string::npos)
                    return &l;
            return nullptr;
        };
        struct Want { const char *text; int prio; };
        // The newline in the first text keeps it from also matching "line at forty-eight", which
        // starts with the same words. Verbose passes because 40 is below the debug level of 48,
        // and it arrives at priority 4.
        for (Want w : {Want{"line at forty\n", 4}, Want{"line at forty-eight", 3}, Want{"error line", 6}}) {
            const morvu::test::LogLine *l = find(w.text);
            ASSERT_NE(l, nullptr) << w.text;
            EXPECT_EQ(l->prio, w.prio) << w.text;
            EXPECT_EQ(l->tag, "VEZARAZA");
            if (report) {
                // The report callback puts the name and address of the logging object in front of
                // the line; the name comes from the item_name callback of the class.
                EXPECT_NE(l->text.find("[FFPlayer @ "), std::string::npos) << l->text;
            }
        }
        // Trace (56) was above the limit of 48 when it was logged, and info (32) was above the
        // lowered limit of 24, so neither may appear.
        EXPECT_EQ(find("fifty-six"), nullptr);
        EXPECT_EQ(find("above the level"), nullptr);
        ffp_destroy(ffp);
    }
    // The choice of callback is global too, so the plain one is set again before leaving.
    ffp_global_set_log_report(0);
    av_log_set_level(saved);
}

// ---------------------------------------------------------------------
// Prepare

TEST_F(EngineTest, TimeoutOptionIsRemovedForRtmpAndRtspOnly)
{
    struct Case { const char *url; bool kept; };
    for (Case c : {Case{"rtmp://h/app", false}, Case{"RTMP://h/app", false}, Case{"rtmps://h/app", false},
                   Case{"rtsp://h/s", false}, Case{"RtSp://h/s", false}, Case{"http://h/rtmp", true},
                   Case{"srt://127.0.0.1:9000", true}, Case{"file:rtsp.ts", true}, Case{"fake://clip", true}}) {
        SCOPED_TRACE(c.url);
        layer.reset();
        Engine eng;
        ffp_set_option(eng.ffp, FFP_OPT_CATEGORY_FORMAT, "timeout", "5000000");
        LogCapture log;
        ASSERT_EQ(ffp_prepare_async_l(eng.ffp, c.url), 0);
        ASSERT_EQ(layer.open_format_opts.size(), 1u);
        // Checks the options as they arrived at the open, which is what the input would see,
        // rather than the engine's own dictionary.
        EXPECT_EQ(layer.open_format_opts[0].count("timeout"), c.kept ? 1u : 0u);
        // The log text says rtmp for the rtsp schemes as well, so one string serves all the
        // removal cases.
        EXPECT_EQ(log.contains("remove 'timeout' option for rtmp."), !c.kept);
        // Removing the option must not alter the URL: it reaches the layer in its original
        // spelling, upper case included, and is kept the same way in input_filename.
        EXPECT_EQ(layer.open_names[0], c.url);
        EXPECT_STREQ(eng.ffp->input_filename, c.url);
    }
}

TEST_F(EngineTest, UrlsOfMoreThan1023CharactersGoThroughTheLongUrlProtocol)
{
    ASSERT_NE(avio_find_protocol_name("vyxlongurl:"), nullptr) << "the placeholder protocol is registered";
    // 1023 is the longest URL passed on directly and 1024 the first one diverted; 3000 shows that
    // the diverted URL is not cut at some later limit.
    for (size_t len : {1023u, 1024u, 3000u}) {
        SCOPED_TRACE(len);
        layer.reset();
        Engine eng;
        std::string url = "http://127.0.0.1/";
        // Pads the URL to the exact length. The prefix has 17 characters, so 1023 needs 1006 more.
        url += std::string(len - url.size(), 'a');
        ASSERT_EQ(url.size(), len);
        LogCapture log;
        ASSERT_EQ(ffp_prepare_async_l(eng.ffp, url.c_str()), 0);
        ASSERT_EQ(layer.open_names.size(), 1u);
        auto &opts = layer.open_format_opts[0];
        if (len <= 1023) {
            EXPECT_EQ(layer.open_names[0], url);
            EXPECT_EQ(opts.count("vyxlongurl-url"), 0u);
            EXPECT_FALSE(log.contains("too long url"));
        } else {
            // The open gets a short placeholder name, and the full URL travels in a format option
            // for the placeholder protocol to pick up.
            EXPECT_EQ(layer.open_names[0], "vyxlongurl:");
            EXPECT_EQ(opts["vyxlongurl-url"], url);
            EXPECT_TRUE(log.contains("ffp_prepare_async_l too long url"));
        }
    }
}

TEST_F(EngineTest, PrepareFailures)
{
    ffpipeline_free_p(&e.ffp->pipeline);
    // The audio output is tried before the stream, so this failure must leave no open in the
    // record.
    EXPECT_EQ(ffp_prepare_async_l(e.ffp, "fake://clip"), -1);
    EXPECT_EQ(layer.open_names.size(), 0u);

    // With the pipeline back, the same object gets past the audio step, and the -2 comes from the
    // refused stream open alone.
    e.ffp->pipeline = morvu::test::make_test_pipeline();
    layer.open_fails = true;
    LogCapture log;
    EXPECT_EQ(ffp_prepare_async_l(e.ffp, "fake://clip"), -2);
    EXPECT_EQ(e.ffp->is, nullptr);
    EXPECT_TRUE(log.contains("ffp_prepare_async_l: stream_open failed OOM"));
}

// ---------------------------------------------------------------------
// Control without and with a stream

TEST_F(EngineTest, ControlWithoutAStream)
{
    FFPlayer *ffp = e.ffp;
    // Operations that need a stream return -4 when there is none. Stop and wait-stop succeed with
    // 0, since there is nothing to end, and the queries fall back to paused, position 0 and
    // duration 0.
    EXPECT_EQ(ffp_start_l(ffp), -4);
    EXPECT_EQ(ffp_pause_l(ffp), -4);
    EXPECT_EQ(ffp_start_from_l(ffp, 0), -4);
    EXPECT_EQ(ffp_seek_to_l(ffp, 100), -4);
    EXPECT_EQ(ffp_is_paused_l(ffp), 1);
    EXPECT_EQ(ffp_stop_l(ffp), 0);
    EXPECT_EQ(ffp_wait_stop_l(ffp), 0);
    EXPECT_EQ(ffp_get_current_position_l(ffp), 0);
    EXPECT_EQ(ffp_get_duration_l(ffp), 0);
    EXPECT_EQ(ffp_get_playable_duration_l(nullptr), 0);
    // A null player reports a loop count of 1, the same as the option's default, and setting the
    // count on null is ignored.
    EXPECT_EQ(ffp_get_loop(nullptr), 1);
    EXPECT_EQ(ffp_get_loop(ffp), 1);
    ffp_set_loop(ffp, 0);
    EXPECT_EQ(ffp_get_loop(ffp), 0);
    ffp_set_loop(nullptr, 3);
}

TEST_F(EngineTest, SeekAtOrPastTheDurationCompletesWithAccurateSeek)
{
    struct Case {
        bool accurate;
        int64_t duration_us, start_us;
        long msec;
        bool completes;
        int64_t target_us;  // asked of the stream when it does not complete
    };
    const int64_t kNone = AV_NOPTS_VALUE;
    // Completion needs accurate seek, a known duration and a target at or past it: 10000 ms
    // against 10000000 us completes, 9999 ms does not. The comparison uses the target before the
    // start time is added, so 19999 ms in a 20 s clip starting at 10 s still seeks, to 19999000 +
    // 10000000 = 29999000. A negative start time is not added: 1000 ms stays 1000000.
    for (Case c : {Case{true, 10000000, kNone, 10000, true, 0}, Case{true, 10000000, kNone, 12000, true, 0},
                   Case{true, 10000000, kNone, 9999, false, 9999000},
                   Case{true, kNone, kNone, 50000, false, 50000000},
                   Case{false, 10000000, kNone, 10000, false, 10000000},
                   Case{false, 10000000, kNone, 12000, false, 12000000},
                   Case{false, 10000000, 10000000, 1000, false, 11000000},
                   Case{true, 20000000, 10000000, 19999, false, 29999000},
                   Case{false, 10000000, -5000, 1000, false, 1000000}}) {
        SCOPED_TRACE(::testing::Message() << "accurate " << c.accurate << ", duration " << c.duration_us
                                          << ", start " << c.start_us << ", seek " << c.msec);
        layer.reset();
        layer.duration = c.duration_us;
        layer.start_time = c.start_us;
        // The fake layer's own seek-complete and prepared messages are switched off, so what is
        // drained from the queue below was posted by the seek call itself.
        layer.seek_posts_complete = false;
        layer.post_prepared = false;
        Engine eng;
        FFPlayer *ffp = eng.ffp;
        ffp_set_option_int(ffp, FFP_OPT_CATEGORY_PLAYER, "enable-accurate-seek", c.accurate);
        ASSERT_EQ(ffp_prepare_async_l(ffp, "fake://clip"), 0);
        // No message thread runs here, so the test starts the queue itself and later empties it by
        // hand.
        message_queue_start(&ffp->msg_queue);
        size_t before = layer.snapshot().size();
        EXPECT_EQ(ffp_seek_to_l(ffp, c.msec), 0);

        std::vector<LayerEvent> all = layer.snapshot();
        std::vector<std::string> asked;
        for (size_t i = before; i < all.size(); i++)
            asked.push_back(all[i].what + " " + std::to_string(all[i].value));
        std::vector<int> posted;
        Message m;
        // The last argument makes the call return at once when the queue is empty, which ends the
        // loop instead of blocking it.
        while (message_queue_get(&ffp->msg_queue, &m, 0) == 1) {
            if (m.what != FFP_MSG_FLUSH)  // posted by the queue's start
                posted.push_back(m.what);
            message_release_payload(&m);
        }
        if (c.completes) {
            // In place of a seek the stream is paused and completion is posted, just as if
            // playback had reached the end.
            EXPECT_EQ(asked, std::vector<std::string>{"pause 1"});
            EXPECT_EQ(posted, std::vector<int>{FFP_MSG_COMPLETED});
        } else {
            EXPECT_EQ(asked, std::vector<std::string>{"seek " + std::to_string(c.target_us)});
            EXPECT_TRUE(posted.empty());
        }
    }
}

TEST_F(EngineTest, PositionAndDuration)
{
    struct Case {
        bool input;
        int64_t start_us;
        double clock;
        int64_t seek_pos_us;
        bool no_time_adjust;
        long want;
    };
    const int64_t kNone = AV_NOPTS_VALUE;
    // The start time is subtracted from the clock unless "no-time-adjust" is set: 12.5 s - 10 s
    // gives 2500 ms, or 12500 unadjusted. Results below zero become 0, as with a clock of 5 s and
    // a start of 10 s. A clock that is NaN is replaced by the last seek position, so 14 s - 10 s
    // gives 4000. An unknown start time subtracts nothing, and a stream without an input reports
    // 0.
    for (Case c : {Case{true, 10000000, 12.5, 0, false, 2500}, Case{true, 10000000, 12.5, 0, true, 12500},
                   Case{true, 10000000, 5.0, 0, false, 0}, Case{true, 10000000, 5.0, 0, true, 5000},
                   Case{true, kNone, 3.25, 0, false, 3250}, Case{true, 0, 3.25, 0, false, 3250},
                   Case{true, kNone, -1.0, 0, false, 0}, Case{true, 10000000, NAN, 14000000, false, 4000},
                   Case{true, kNone, NAN, 7000000, false, 7000}, Case{false, 0, 3.0, 0, false, 0}}) {
        SCOPED_TRACE(::testing::Message() << "input " << c.input << ", start " << c.start_us << ", clock "
                                          << c.clock << ", no-time-adjust " << c.no_time_adjust);
        layer.reset();
        layer.with_input = c.input;
        layer.start_time = c.start_us;
        layer.clock = c.clock;
        layer.seek_posts_complete = false;
        Engine eng;
        FFPlayer *ffp = eng.ffp;
        ffp_set_option_int(ffp, FFP_OPT_CATEGORY_PLAYER, "no-time-adjust", c.no_time_adjust);
        ASSERT_EQ(ffp_prepare_async_l(ffp, "fake://clip"), 0);
        // The stream object exists only after prepare, so its seek position cannot be set together
        // with the layer fields above.
        if (c.seek_pos_us) {
            ASSERT_TRUE(c.input);
            // Recorded by the stream's last seek.
            reinterpret_cast<morvu::test::FakeStream *>(ffp->is)->seek_pos = c.seek_pos_us;
        }
        EXPECT_EQ(ffp_get_current_position_l(ffp), c.want);
    }

    struct Dur { int64_t duration_us; long want; };
    // Microseconds are rounded to the nearest millisecond, not cut: 1500 us gives 2. Unknown and
    // negative durations both give 0.
    for (Dur d : {Dur{60000000, 60000}, Dur{1500, 2}, Dur{AV_NOPTS_VALUE, 0}, Dur{-3000000, 0}}) {
        SCOPED_TRACE(d.duration_us);
        layer.reset();
        layer.duration = d.duration_us;
        Engine eng;
        ASSERT_EQ(ffp_prepare_async_l(eng.ffp, "fake://clip"), 0);
        EXPECT_EQ(ffp_get_duration_l(eng.ffp), d.want);
    }
}

TEST_F(EngineTest, StopAbortsTheQueueAndPausesTheStream)
{
    FFPlayer *ffp = e.ffp;
    layer.post_prepared = false;
    ASSERT_EQ(ffp_prepare_async_l(ffp, "fake://clip"), 0);
    // The queue has to be running before the stop; otherwise the refused put further down would
    // not show that the stop aborted it.
    message_queue_start(&ffp->msg_queue);
    // A non-zero value, so that the reset by stop can be seen.
    ffp->srt_timestamp = 42;
    EXPECT_EQ(ffp_stop_l(ffp), 0);
    EXPECT_EQ(ffp->srt_timestamp, 0);
    // Stopping pauses the stream but leaves it open. Closing it and clearing the pointer is left
    // to ffp_wait_stop_l, which is why callers need both steps in this order.
    EXPECT_EQ(layer.count("pause", 1), 1u);
    EXPECT_EQ(message_queue_put_ints(&ffp->msg_queue, FFP_MSG_ERROR, 0, 0), -1);
    EXPECT_EQ(ffp_wait_stop_l(ffp), 0);
    EXPECT_EQ(ffp->is, nullptr);
    EXPECT_EQ(layer.count("close"), 1u);
}

TEST(EngineObject, OverlayFormatAndErrorTexts)
{
    FFPlayer *ffp = ffp_create();
    ASSERT_NE(ffp, nullptr);
    // RV32 comes last on purpose or not, but the block below depends on it: after the loop the
    // field holds RV32.
    for (uint32_t fcc : {SDL_FCC_I420, SDL_FCC_YV12, SDL_FCC__ES2, SDL_FCC_RV24, SDL_FCC_RV16, SDL_FCC_RV32}) {
        ffp_set_overlay_format(ffp, (int)fcc);
        EXPECT_EQ(ffp->overlay_format, fcc);
    }
    {
        LogCapture log;
        ffp_set_overlay_format(ffp, (int)SDL_FCC_BGRA);
        // An unsupported format is logged and leaves the field at RV32, the value set last by the
        // loop.
        EXPECT_EQ(ffp->overlay_format, SDL_FCC_RV32);
        EXPECT_TRUE(log.contains("ffp_set_overlay_format: unknown chroma fourcc: " + std::to_string((int)SDL_FCC_BGRA)));
    }
    struct E { int code; const char *text; };
    // The function names a fixed set of codes. EIO is a real error outside that set, and 0 is no
    // error at all, so both give "unknown".
    for (E x : {E{AVERROR_EXIT, "AVERROR_EXIT"}, E{AVERROR_EOF, "AVERROR_EOF"}, E{AVERROR(ETIMEDOUT), "AVERROR(ETIMEDOUT)"},
                E{AVERROR(EINVAL), "AVERROR(EINVAL)"}, E{AVERROR(ENOMEM), "AVERROR(ENOMEM)"},
                E{AVERROR(EAGAIN), "AVERROR(EAGAIN)"}, E{AVERROR(EIO), "unknown"}, E{0, "unknown"}})
        EXPECT_STREQ(ffp_error_text(x.code), x.text);
    ffp_destroy(ffp);
    // Destroying a null player is allowed and does nothing, so cleanup code need not test for it.
    ffp_destroy(nullptr);
}

}  // namespace
