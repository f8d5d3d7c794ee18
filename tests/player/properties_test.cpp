// Properties and statistics of the engine object, the SRT statistics
// record read at its offsets, and buffering control on synthetic queues.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "player/ff_clock.h"
#include "player/ff_frame_queue.h"
#include "player/ff_packet_queue.h"
#include "player/sdl/sdl_vout_overlay_ffmpeg.h"

extern "C" {
#include <libavformat/application.h>
#include <libavformat/avformat.h>
}

namespace {

// Owns one engine object for the length of a test, so that a failed ASSERT, which returns early,
// still destroys it.
struct Player {
    FFPlayer *ffp;
    Player() {
        ffp_global_init();
        ffp = ffp_create();
    }
    ~Player() {
        // In the Buffering tests the stream state belongs to the fixture, and TearDown has already
        // freed it when this destructor runs. Clearing the pointer keeps ffp_destroy from working
        // on freed memory.
        ffp->is = nullptr;
        ffp_destroy(ffp);
    }
};

TEST(Properties, DefaultsWithoutPlayerOrStream) {
    // Without a player the audio decoder still reads as 1 and not as the default 7, while the bit
    // rate and the playback rate hand back the default the caller passed.
    EXPECT_EQ(ffp_get_property_int64(nullptr, FFP_PROP_INT64_AUDIO_DECODER, 7), 1);
    EXPECT_EQ(ffp_get_property_int64(nullptr, FFP_PROP_INT64_BIT_RATE, 7), 7);
    EXPECT_FLOAT_EQ(ffp_get_property_float(nullptr, FFP_PROP_FLOAT_PLAYBACK_RATE, 2.5f), 2.5f);
    Player p;
    // -77 stands for "no answer": the selected streams need an open stream, and the last three ids
    // also return the default unchanged.
    for (int id : {FFP_PROP_INT64_SELECTED_VIDEO_STREAM, FFP_PROP_INT64_SELECTED_AUDIO_STREAM,
                   FFP_PROP_INT64_SELECTED_TIMEDTEXT_STREAM, 20012, 19999, 21026})
        EXPECT_EQ(ffp_get_property_int64(p.ffp, id, -77), -77) << id;
    EXPECT_EQ(ffp_get_property_int64(p.ffp, FFP_PROP_INT64_AUDIO_DECODER, -77), 1);
    EXPECT_FLOAT_EQ(ffp_get_property_float(p.ffp, 10009, 3.0f), 3.0f);
    EXPECT_FLOAT_EQ(ffp_get_property_float(p.ffp, FFP_PROP_FLOAT_PLAYBACK_RATE, 0), 1.0f);
    EXPECT_FLOAT_EQ(ffp_get_property_float(p.ffp, FFP_PROP_FLOAT_PLAYBACK_VOLUME, 0), 1.0f);
    // These ids give 0 and not the passed -1, so they are answered from the player even before
    // anything has been played.
    for (int id = 20205; id <= 20209; id++)
        EXPECT_EQ(ffp_get_property_int64(p.ffp, id, -1), 0) << id;
}

TEST(Properties, SettersAndStatisticFields) {
    Player p;
    ffp_set_property_float(p.ffp, FFP_PROP_FLOAT_PLAYBACK_RATE, 1.5f);
    EXPECT_FLOAT_EQ(ffp_get_property_float(p.ffp, FFP_PROP_FLOAT_PLAYBACK_RATE, 0), 1.5f);
    // Setting the rate stores the value and also raises this flag, so both effects are checked.
    EXPECT_EQ(p.ffp->pf_playback_rate_changed, 1);
    ffp_set_property_float(p.ffp, FFP_PROP_FLOAT_PLAYBACK_VOLUME, 0.25f);
    EXPECT_FLOAT_EQ(ffp_get_property_float(p.ffp, FFP_PROP_FLOAT_PLAYBACK_VOLUME, 0), 0.25f);
    ffp_set_property_float(p.ffp, FFP_PROP_FLOAT_AVDELAY, 9.0f);  // not settable
    // The result is 0 and neither 9 nor the default -1: the id can be read, but the setter left
    // its value alone.
    EXPECT_FLOAT_EQ(ffp_get_property_float(p.ffp, FFP_PROP_FLOAT_AVDELAY, -1), 0.0f);

    FFStatistic &st = p.ffp->stat;
    // Pairs each property id with the field it must report. The pointers alias the live statistics
    // in the player, so writing through a row changes what the getter sees.
    struct { int id; int64_t *field; } table[] = {
        {FFP_PROP_INT64_VIDEO_DECODER, &st.vdec_type},
        {FFP_PROP_INT64_VIDEO_CACHED_DURATION, &st.video_cache.duration},
        {FFP_PROP_INT64_AUDIO_CACHED_DURATION, &st.audio_cache.duration},
        {FFP_PROP_INT64_VIDEO_CACHED_BYTES, &st.video_cache.bytes},
        {FFP_PROP_INT64_AUDIO_CACHED_BYTES, &st.audio_cache.bytes},
        {FFP_PROP_INT64_VIDEO_CACHED_PACKETS, &st.video_cache.packets},
        {FFP_PROP_INT64_AUDIO_CACHED_PACKETS, &st.audio_cache.packets},
        {FFP_PROP_INT64_BIT_RATE, &st.bit_rate},
        {FFP_PROP_INT64_ASYNC_STATISTIC_BUF_BACKWARDS, &st.buf_backwards},
        {FFP_PROP_INT64_ASYNC_STATISTIC_BUF_FORWARDS, &st.buf_forwards},
        {FFP_PROP_INT64_ASYNC_STATISTIC_BUF_CAPACITY, &st.buf_capacity},
        {FFP_PROP_INT64_TRAFFIC_STATISTIC_BYTE_COUNT, &st.byte_count},
        {FFP_PROP_INT64_LATEST_SEEK_LOAD_DURATION, &st.latest_seek_load_duration},
        {FFP_PROP_INT64_READ_LOOP_COUNT, &st.read_loop_count},
        {FFP_PROP_INT64_DEMUX_READ_COUNT, &st.demux_read_count},
        {FFP_PROP_INT64_VIDEO_PACKETS_READ, &st.video_packets_read},
        {FFP_PROP_INT64_VIDEO_BYTES_READ, &st.video_bytes_read},
        {FFP_PROP_INT64_VIDEO_PACKETS_DISCARDED, &st.video_packets_discarded},
        {FFP_PROP_INT64_VIDEO_BYTES_DISCARDED, &st.video_bytes_discarded},
        {FFP_PROP_INT64_AUDIO_PACKETS_READ, &st.audio_packets_read},
        {FFP_PROP_INT64_AUDIO_BYTES_READ, &st.audio_bytes_read},
        {FFP_PROP_INT64_AUDIO_PACKETS_DROPPED, &st.audio_packets_dropped},
        {FFP_PROP_INT64_AUDIO_BYTES_DROPPED, &st.audio_bytes_dropped},
        {FFP_PROP_INT64_EAGAIN_COUNT, &st.eagain_count},
        {FFP_PROP_INT64_VIDEO_DECODER_OPEN_TIME, &st.vdec_open_time_us},
        {FFP_PROP_INT64_DISPLAY_GAP_200MS, &st.display_gap_200ms},
        {FFP_PROP_INT64_DISPLAY_GAP_600MS, &st.display_gap_600ms},
    };
    // Each row gets its own number, from 1001 for the first to 1027 for the last, so a getter that
    // returns a neighbouring field fails. A new row needs no number of its own.
    int64_t v = 1000;
    for (auto &row : table) {
        *row.field = ++v;
        EXPECT_EQ(ffp_get_property_int64(p.ffp, row.id, -1), v) << row.id;
    }
    // These four are set by name outside the table, again with values that differ from each other
    // so that swapped ids show up.
    st.drop_frame_count = 12;
    st.gop_packets = 25;
    st.gop_duration_ms = 1000;
    st.gop_bitrate_kbps = 800;
    EXPECT_EQ(ffp_get_property_int64(p.ffp, FFP_PROP_INT64_DROP_FRAME_COUNT, -1), 12);
    EXPECT_EQ(ffp_get_property_int64(p.ffp, FFP_PROP_INT64_GOP_PACKETS, -1), 25);
    EXPECT_EQ(ffp_get_property_int64(p.ffp, FFP_PROP_INT64_GOP_DURATION, -1), 1000);
    EXPECT_EQ(ffp_get_property_int64(p.ffp, FFP_PROP_INT64_GOP_BITRATE, -1), 800);
}

// Writes a value at a byte offset through memcpy, which avoids alignment and aliasing trouble.
// Callers name T explicitly because it fixes how many bytes are written; off + sizeof(T) must stay
// within the record, as nothing checks it here.
template <typename T>
void put(std::vector<uint8_t> &rec, size_t off, T v) {
    std::memcpy(rec.data() + off, &v, sizeof(v));
}

// Does nothing and reports 0; the tests need it only so that a callback is registered while the
// application hooks run.
int recording_inject(void *, int, void *, size_t) { return 0; }

TEST(Properties, SrtStatisticsRecordReadAtItsOffsets) {
    Player p;
    ffp_global_set_inject_callback(recording_inject);
    ffp_set_inject_opaque(p.ffp, p.ffp);
    // The size is exact: the last double starts at 448 and ends at 456. The 0xcd filling makes a
    // read at a wrong offset return junk instead of a harmless-looking zero.
    std::vector<uint8_t> rec(456, 0xcd);
    put<int32_t>(rec, 0, 77);
    put<int64_t>(rec, 8, 123456789012LL);
    put<int64_t>(rec, 32, 5000);
    put<int32_t>(rec, 44, 17);
    put<int32_t>(rec, 60, 3);
    put<int64_t>(rec, 104, 9876543);
    // The doubles come back as scaled integers with the fraction cut off, not rounded: 4.5678
    // becomes 4567 (from 4567.8), 31.9 becomes 31, and 0.01234 becomes 123 (from 123.4).
    put<double>(rec, 224, 4.5678);
    put<double>(rec, 376, 31.9);
    put<double>(rec, 448, 0.01234);
    av_application_on_srt_event(p.ffp->app_ctx, rec.data());
    // The 32-bit value at offset 0 lands in its own field, apart from the 64-bit message time
    // stamp at offset 8, which is read through a property below.
    EXPECT_EQ(p.ffp->srt_timestamp, 77);
    struct { int id; int64_t value; } expected[] = {
        {FFP_PROP_INT64_SRT_LOSS_RATIO, 123}, {FFP_PROP_INT64_SRT_RTT, 31},
        {FFP_PROP_INT64_SRT_PKT_RECV_TOTAL, 5000}, {FFP_PROP_INT64_SRT_PKT_RECV_LOSS_TOTAL, 17},
        {FFP_PROP_INT64_SRT_PKT_RECV_DROP_TOTAL, 3}, {FFP_PROP_INT64_SRT_BYTE_RECV_TOTAL, 9876543},
        {FFP_PROP_INT64_SRT_RECV_RATE, 4567}, {FFP_PROP_INT64_SRT_MSG_TIME_STAMP, 123456789012LL},
    };
    for (auto &e : expected)
        EXPECT_EQ(ffp_get_property_int64(p.ffp, e.id, -1), e.value) << e.id;

    // A record of another size is not read.
    std::vector<uint8_t> other(400, 0);
    // Offset 8 holds the message time stamp, so if this record were accepted the property would
    // turn into 1.
    put<int64_t>(other, 8, 1);
    // The callback is called directly because av_application_on_srt_event takes no size, and the
    // size is what this case varies.
    p.ffp->app_ctx->func_on_app_event(p.ffp->app_ctx, AVAPP_EVENT_SRT_STATISTIC, other.data(), other.size());
    EXPECT_EQ(ffp_get_property_int64(p.ffp, FFP_PROP_INT64_SRT_MSG_TIME_STAMP, -1), 123456789012LL);
    // The callback is global to the process, so it is removed here to keep it out of the tests
    // that follow.
    ffp_global_set_inject_callback(nullptr);
}

TEST(Properties, StatisticsWrittenByHooksWhileTheHostReads) {
    Player p;
    ffp_global_set_inject_callback(recording_inject);
    ffp_set_inject_opaque(p.ffp, p.ffp);
    std::atomic<bool> done{false};
    // The values read here are thrown away; the thread only makes reads overlap with the writes
    // below. It captures locals by reference, so it must be joined before they go out of scope.
    // Avoid ASSERT macros until then: an early return would destroy a joinable std::thread, which
    // terminates the program.
    std::thread reader([&] {
        while (!done.load()) {
            ffp_get_property_int64(p.ffp, FFP_PROP_INT64_TCP_SPEED, 0);
            ffp_get_property_int64(p.ffp, FFP_PROP_INT64_TRAFFIC_STATISTIC_BYTE_COUNT, 0);
            ffp_get_property_int64(p.ffp, FFP_PROP_INT64_SRT_RTT, 0);
        }
    });
    std::vector<uint8_t> rec(456, 0);
    // Only its address is used, as the handle passed to the read hook.
    int dummy;
    for (int i = 0; i < 2000; i++) {
        // Each call reports 3 bytes as its last argument and 100 as its error argument.
        av_application_did_io_tcp_read(p.ffp->app_ctx, &dummy, 100, 0, 3);
        put<double>(rec, 376, i);
        av_application_on_srt_event(p.ffp->app_ctx, rec.data());
    }
    // The flag must be set before the join, or the reader would loop forever.
    done = true;
    reader.join();
    // The byte count adds up over the calls, 2000 times 100, while the round trip time keeps only
    // the last record's value, 1999.
    EXPECT_EQ(ffp_get_property_int64(p.ffp, FFP_PROP_INT64_TRAFFIC_STATISTIC_BYTE_COUNT, 0), 200000);
    EXPECT_EQ(ffp_get_property_int64(p.ffp, FFP_PROP_INT64_SRT_RTT, 0), 1999);
    ffp_global_set_inject_callback(nullptr);
}

// ---------------------------------------------------------------------------
// Buffering control on synthetic queue states.

struct Buffering : ::testing::Test {
    // As a member it outlives TearDown, so the player still points at the freed stream state until
    // its destructor clears the pointer.
    Player p;
    StreamState *is = nullptr;
    AVFormatContext *ic = nullptr;

    void SetUp() override {
        is = static_cast<StreamState *>(av_mallocz(sizeof(StreamState)));
        // The state was allocated zeroed, so whatever is not set up here stays null or 0, such as
        // seek_req and buffering_on, which the tests rely on.
        is->play_mutex = SDL_CreateMutex();
        ffp_packet_queue_init(&is->audioq);
        ffp_packet_queue_init(&is->videoq);
        ffp_packet_queue_start(&is->audioq);
        ffp_packet_queue_start(&is->videoq);
        // Starting puts the flush packet; begin with empty queues.
        ffp_packet_queue_flush(&is->audioq);
        ffp_packet_queue_flush(&is->videoq);
        // The audio and video clocks watch the serial of their packet queue; the external clock
        // has no queue and is given its own serial.
        clock_init(&is->vidclk, &is->videoq.serial);
        clock_init(&is->audclk, &is->audioq.serial);
        clock_init(&is->extclk, &is->extclk.serial);
        ic = avformat_alloc_context();
        is->ic = ic;
        // Both streams belong to ic and are freed with it, so a test may set video_st to null
        // without leaking the stream.
        is->audio_st = avformat_new_stream(ic, nullptr);
        is->video_st = avformat_new_stream(ic, nullptr);
        // One tick is one millisecond. A valid time base is also what lets the buffering check
        // measure time; InvalidTimeBaseMeasuresBytesOnly takes it away.
        is->audio_st->time_base = AVRational{1, 1000};
        is->video_st->time_base = AVRational{1, 1000};
        is->buffer_indicator_queue = &is->audioq;
        p.ffp->is = is;
        p.ffp->packet_buffering = 1;
        message_queue_start(&p.ffp->msg_queue);
        // Throws away whatever starting the queue may have posted, so that each test sees only its
        // own messages.
        drain();
    }
    // The queues and the mutex are reached through is, so they are released before is itself is
    // freed.
    void TearDown() override {
        ffp_packet_queue_destroy(&is->audioq);
        ffp_packet_queue_destroy(&is->videoq);
        SDL_DestroyMutex(is->play_mutex);
        avformat_free_context(ic);
        av_free(is);
    }
    // Empties the message queue without blocking and returns the messages in order. Payloads are
    // released on the way, so callers may use what, arg1 and arg2 of the copies but no payload
    // pointer.
    std::vector<Message> drain() {
        std::vector<Message> out;
        Message m;
        while (message_queue_get(&p.ffp->msg_queue, &m, 0) > 0) {
            out.push_back(m);
            message_release_payload(&m);
        }
        return out;
    }
    // Queues n packets that carry a duration of 20 but no data. The tests use them for the packet
    // count and the queue's byte size.
    void fill(PacketQueue *q, int n) {
        for (int i = 0; i < n; i++) {
            AVPacket pkt;
            av_init_packet(&pkt);
            pkt.data = nullptr;
            pkt.size = 0;
            pkt.duration = 20;
            ffp_packet_queue_put(q, &pkt);
        }
    }
    // Sets the cached durations directly, independent of the packets queued by fill: a test can
    // claim 100 ms cached while six packets of 20 ms are waiting.
    void cached(int64_t audio_ms, int64_t video_ms) {
        p.ffp->stat.audio_cache.duration = audio_ms;
        p.ffp->stat.video_cache.duration = video_ms;
    }
};

TEST_F(Buffering, ToggleOnlyWhenAQueueRunsDry) {
    fill(&is->audioq, 3);
    fill(&is->videoq, 3);
    ffp_toggle_buffering(p.ffp, 1);
    EXPECT_TRUE(drain().empty());  // both queues hold packets
    EXPECT_EQ(is->buffering_on, 0);

    // Only the video queue is emptied; the audio queue still holds three packets, so one dry queue
    // is enough to start buffering.
    ffp_packet_queue_flush(&is->videoq);
    ffp_toggle_buffering(p.ffp, 1);
    auto msgs = drain();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].what, FFP_MSG_BUFFERING_START);
    EXPECT_EQ(msgs[0].arg1, 0);
    EXPECT_EQ(is->buffering_on, 1);
    ffp_toggle_buffering(p.ffp, 1);  // already on
    EXPECT_TRUE(drain().empty());
    ffp_toggle_buffering(p.ffp, 0);
    msgs = drain();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back().what, FFP_MSG_BUFFERING_END);
    EXPECT_EQ(msgs.back().arg1, 0);
}

TEST_F(Buffering, SeekBufferingIsMarkedOnStartAndEnd) {
    is->seek_req = 1;
    ffp_toggle_buffering(p.ffp, 1);
    // The request is cleared before buffering ends, yet the end message must still carry 1: the
    // seek mark is remembered from the start.
    is->seek_req = 0;
    ffp_toggle_buffering(p.ffp, 0);
    auto msgs = drain();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].what, FFP_MSG_BUFFERING_START);
    EXPECT_EQ(msgs[0].arg1, 1);
    EXPECT_EQ(msgs[1].what, FFP_MSG_BUFFERING_END);
    EXPECT_EQ(msgs[1].arg1, 1);
}

TEST_F(Buffering, NoMessagesWithoutPacketBuffering) {
    // Both queues are empty, which would start buffering in the other tests, so this switch alone
    // holds it back.
    p.ffp->packet_buffering = 0;
    ffp_toggle_buffering(p.ffp, 1);
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(is->buffering_on, 0);
}

TEST_F(Buffering, PercentRoundingAgainstTheMark) {
    // The percent is cached * 1005 / (mark * 10), rounded to nearest: 99 of 100 gives 99.495, so
    // 99; 100 of 100 gives 100.5, so 101; 991 of 1000 gives 99.5955, so 100. The mark is raised
    // once the percent reaches 100, which can be slightly before the mark is really full.
    struct { int hwm; int64_t cached; int64_t percent; bool raised; } table[] = {
        {100, 99, 99, false}, {100, 100, 101, true}, {1000, 990, 99, false}, {1000, 991, 100, true},
    };
    // Without a byte mark the time percent alone is reported (with both, the
    // smaller one is, and empty queues would report 0: no message).
    p.ffp->dcc.high_water_mark_in_bytes = 0;
    for (auto &row : table) {
        // Set anew for each row, because a row that reaches 100 percent leaves a raised mark
        // behind.
        p.ffp->dcc.current_high_water_mark_in_ms = row.hwm;
        cached(row.cached, row.cached);
        drain();
        ffp_check_buffering_l(p.ffp);
        auto msgs = drain();
        ASSERT_FALSE(msgs.empty()) << row.cached;
        EXPECT_EQ(msgs[0].what, FFP_MSG_BUFFERING_PROGRESS);
        EXPECT_EQ(msgs[0].arg2, row.percent) << row.hwm << "/" << row.cached;
        EXPECT_EQ(p.ffp->dcc.current_high_water_mark_in_ms != row.hwm, row.raised) << row.cached;
    }
}

TEST_F(Buffering, HighWaterMarkGrowsUpToTheLast) {
    // Starting from 100, the mark first jumps to the next step of 1000, then doubles to 2000 and
    // 4000; 8000 would pass the last mark, so it stops at 5000 and stays there.
    const int expected[] = {1000, 2000, 4000, 5000, 5000};
    p.ffp->dcc.current_high_water_mark_in_ms = 100;
    for (int mark : expected) {
        cached(10000, 10000);  // always full
        ffp_check_buffering_l(p.ffp);
        EXPECT_EQ(p.ffp->dcc.current_high_water_mark_in_ms, mark);
    }
}

TEST_F(Buffering, EndsWhenBothStreamsAreReady) {
    ffp_toggle_buffering(p.ffp, 1);
    ASSERT_EQ(is->buffering_on, 1);
    drain();
    // Six packets count as enough for a stream to be ready, while the two used in the next test do
    // not.
    fill(&is->audioq, 6);
    fill(&is->videoq, 6);
    p.ffp->dcc.current_high_water_mark_in_ms = 100;
    // 100 ms against a mark of 100 gives 101 percent, so this single check both raises the mark
    // and ends buffering.
    cached(100, 100);
    ffp_check_buffering_l(p.ffp);
    EXPECT_EQ(p.ffp->dcc.current_high_water_mark_in_ms, 1000);
    EXPECT_EQ(is->buffering_on, 0);
    auto msgs = drain();
    EXPECT_EQ(msgs.back().what, FFP_MSG_BUFFERING_END);
}

TEST_F(Buffering, OneReadyStreamEndsOnlyOnceTheMarkPassedTheNextStep) {
    ffp_toggle_buffering(p.ffp, 1);
    fill(&is->audioq, 6);
    fill(&is->videoq, 2);  // video not ready
    // A last mark below the next step caps the mark under it: buffering stays.
    p.ffp->dcc.last_high_water_mark_in_ms = 500;
    // The next step would be 1000, but the last mark cuts it to 500. Audio is ready and the time
    // mark is reached, and still buffering goes on.
    p.ffp->dcc.current_high_water_mark_in_ms = 100;
    cached(100, 100);
    ffp_check_buffering_l(p.ffp);
    EXPECT_EQ(p.ffp->dcc.current_high_water_mark_in_ms, 500);
    EXPECT_EQ(is->buffering_on, 1);
    // Once the mark has reached the next step, one ready stream ends it.
    p.ffp->dcc.last_high_water_mark_in_ms = 5000;
    // The queues are as before, with video still short of packets; what lets buffering end now is
    // the mark going from 1000 to 2000.
    p.ffp->dcc.current_high_water_mark_in_ms = 1000;
    cached(5000, 5000);
    ffp_check_buffering_l(p.ffp);
    EXPECT_EQ(p.ffp->dcc.current_high_water_mark_in_ms, 2000);
    EXPECT_EQ(is->buffering_on, 0);
}

TEST_F(Buffering, AudioOnlyEndsOnAudioAlone) {
    is->video_st = nullptr;
    ffp_toggle_buffering(p.ffp, 1);
    fill(&is->audioq, 6);
    p.ffp->dcc.current_high_water_mark_in_ms = 100;
    // The -1 for the absent video does not hold the check back: the 150 ms of audio alone pass the
    // mark of 100.
    cached(150, -1);
    ffp_check_buffering_l(p.ffp);
    EXPECT_EQ(is->buffering_on, 0);
}

TEST_F(Buffering, InvalidTimeBaseMeasuresBytesOnly) {
    // Each stream is invalid in its own way, one with a zero denominator and the other with a zero
    // numerator.
    is->audio_st->time_base = AVRational{1, 0};
    is->video_st->time_base = AVRational{0, 1};
    cached(5000, 5000);  // ignored
    p.ffp->dcc.high_water_mark_in_bytes = 1000;
    fill(&is->audioq, 1);
    drain();
    ffp_check_buffering_l(p.ffp);
    auto msgs = drain();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs[0].arg1, -1);  // no position without a time measure
    // The sizes are taken from the queues, since a packet without data still adds to them. The
    // expected percent uses the same 1005 scaling as for time: 200 bytes against the mark of 1000
    // would give 20.1, so 20.
    int64_t bytes = is->audioq.size + is->videoq.size;
    EXPECT_EQ(msgs[0].arg2, av_rescale(bytes, 1005, 1000 * 10));
}

TEST_F(Buffering, LastFrameCopiesTheShownRv32Picture) {
    // The last argument makes the queue keep the last shown frame, which is the one
    // ffp_get_last_frame copies.
    ASSERT_EQ(frame_queue_init(&is->pictq, &is->videoq, 3, 1), 0);
    EXPECT_EQ(ffp_get_last_frame(p.ffp, nullptr, 0), 0);
    // One byte more than the picture needs, so the successful call must return the picture's 2048
    // bytes and not the buffer's size.
    uint8_t buf[64 * 4 * 8 + 1];
    EXPECT_EQ(ffp_get_last_frame(p.ffp, buf, sizeof(buf)), 0);  // nothing shown yet

    SDL_Vout *vout = SDL_VoutDummy_Create();
    // Must be set before the overlay is created, because the overlay takes its format from here
    // and not from the YUV420P of the source.
    vout->overlay_format = SDL_FCC_RV32;
    Frame *vp = ffp_frame_queue_peek_writable(&is->pictq);
    ASSERT_NE(vp, nullptr);
    vp->bmp = SDL_VoutFFmpeg_CreateOverlay(64, 8, AV_PIX_FMT_YUV420P, vout);
    ASSERT_NE(vp->bmp, nullptr);
    ASSERT_EQ(vp->bmp->format, SDL_FCC_RV32);
    // Fill it from a decoded-style picture, as the video path does.
    AVFrame *pic = av_frame_alloc();
    pic->format = AV_PIX_FMT_YUV420P;
    pic->width = 64;
    pic->height = 8;
    ASSERT_EQ(av_frame_get_buffer(pic, 0), 0);
    // Luma climbs from 16 in the first row to 156 in the last. Rows are filled one at a time
    // because linesize may be wider than the 64 visible bytes.
    for (int y = 0; y < 8; y++)
        memset(pic->data[0] + y * pic->linesize[0], 16 + 20 * y, 64);
    // The chroma planes are half as wide and half as high, 32 by 4; 128 is neutral and gives a
    // grey picture.
    for (int plane = 1; plane < 3; plane++)
        for (int y = 0; y < 4; y++)
            memset(pic->data[plane] + y * pic->linesize[plane], 128, 32);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(vp->bmp, pic), 0);
    av_frame_free(&pic);
    // With no padding at the row ends the picture is one block of 2048 bytes, which the single
    // memcmp below depends on.
    ASSERT_EQ(vp->bmp->pitches[0], 64 * 4);
    ffp_frame_queue_push(&is->pictq);
    frame_queue_advance(&is->pictq);  // shown and kept

    const int bytes = 64 * 4 * 8;
    EXPECT_EQ(ffp_get_last_frame(p.ffp, buf, bytes - 1), 0);  // one byte too small
    EXPECT_EQ(ffp_get_last_frame(p.ffp, buf, sizeof(buf)), bytes);
    EXPECT_EQ(memcmp(buf, vp->bmp->pixels[0], bytes), 0);
    // Compares the same channel of the first pixel of the top row and the last pixel of the bottom
    // row, as a pixel takes 4 bytes.
    EXPECT_LT(buf[0], buf[bytes - 4]);  // rows get brighter

    // The queued frame still holds the overlay made from vout, so the queue goes first; it also
    // has to go before TearDown destroys the packet queue it was set up with.
    frame_queue_destroy(&is->pictq);
    SDL_VoutFreeP(&vout);
}

}  // namespace
