// Silence insertion in audio decoding: a packet whose dictionary side data
// holds "silence" = N makes a decoder with AV_CODEC_FLAG2_INSERT_SILENCE
// give out its pending frames, then N silent samples, then end of stream
// until a flush. Run on the real AAC and H.264 decoders and on a small test
// decoder that can hold frames back (the delay capability).
#include "fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using morvu::test::fixture;

namespace {

constexpr int kTestSamples = 64;
// Differs from both silence values that receive() compares against, 0 and 0x80, so a frame can't
// count as silent and as test data at once.
constexpr uint8_t kTestByte = 7;

// Test decoder: every packet with payload gives one frame of 64 samples of
// the byte 7, stamped with the packet's pts; with delay, the frame of a
// packet comes out two packets later, and draining gives the held ones.
struct TestDecoder {
    // Time stamps of packets whose frames are still owed, oldest first. With delay the queue
    // reaches three entries only for a moment: the third packet is pushed, then the oldest entry
    // is taken out.
    int64_t held[8];
    int nb_held;
    // Counts packets with payload that reached the decoder. test_flush leaves it alone, so it
    // keeps adding up across a flush.
    int decodes;
};

// Legacy FFmpeg decode callback: it returns the number of bytes consumed and reports a frame
// through got_frame. An empty packet takes one held time stamp from the queue, so repeated empty
// calls drain the decoder one frame at a time.
int test_decode(AVCodecContext *avctx, void *data, int *got_frame, AVPacket *pkt)
{
    auto *d = static_cast<TestDecoder *>(avctx->priv_data);
    AVFrame *frame = static_cast<AVFrame *>(data);
    // Read from the codec in use, so one function serves both g_plain and g_delay.
    const bool delay = avctx->codec->capabilities & AV_CODEC_CAP_DELAY;
    int64_t pts;
    *got_frame = 0;
    if (pkt->size > 0) {
        d->decodes++;
        d->held[d->nb_held++] = pkt->pts;
        // With delay, packets 0 and 64 stop here without a frame; packet 128 makes three entries
        // and releases the frame for 0. Without delay the packet just queued goes straight out.
        if (delay && d->nb_held <= 2)
            return pkt->size;
    } else if (d->nb_held == 0) {
        // Nothing held and nothing to decode: no frame and no error. While draining, this is how
        // FFmpeg learns that the decoder is empty.
        return 0;
    }
    pts = d->held[0];
    // The decrement happens inside the size argument, so only the entries that remain are moved:
    // with three held, two are shifted down. The ranges overlap, hence memmove.
    memmove(d->held, d->held + 1, --d->nb_held * sizeof(d->held[0]));
    // av_frame_get_buffer sizes the buffer from these fields, so they have to be filled in first.
    frame->nb_samples = kTestSamples;
    frame->format = avctx->sample_fmt;
    frame->channel_layout = avctx->channel_layout;
    frame->channels = avctx->channels;
    frame->sample_rate = avctx->sample_rate;
    int ret = av_frame_get_buffer(frame, 0);
    if (ret < 0)
        return ret;
    // Only the first plane is filled, with no factor for channels. That covers the whole frame
    // because open_test sets up mono, in packed and planar formats alike.
    memset(frame->data[0], kTestByte, kTestSamples * av_get_bytes_per_sample(avctx->sample_fmt));
    frame->pts = pts;
    *got_frame = 1;
    // The whole packet is reported as used; otherwise FFmpeg would call again with the remaining
    // bytes of an audio packet.
    return pkt->size;
}

void test_flush(AVCodecContext *avctx)
{
    static_cast<TestDecoder *>(avctx->priv_data)->nb_held = 0;
}

// Builds a codec that is never registered; tests pass its address straight to open_test. Callbacks
// not set here stay null from the memset.
AVCodec make_test_codec(bool delay)
{
    AVCodec c;
    memset(&c, 0, sizeof(c));
    c.name = delay ? "test_delay" : "test_plain";
    c.type = AVMEDIA_TYPE_AUDIO;
    c.id = AV_CODEC_ID_PCM_S16LE;
    c.capabilities = delay ? AV_CODEC_CAP_DELAY : 0;
    // FFmpeg allocates this much zeroed private data per context, so each opened decoder starts
    // with an empty queue and a decode count of 0.
    c.priv_data_size = sizeof(TestDecoder);
    c.decode = test_decode;
    c.flush = test_flush;
    return c;
}
// Contexts keep a pointer to their codec, so both codecs are globals that outlive the contexts
// opened in the tests.
AVCodec g_plain = make_test_codec(false);
AVCodec g_delay = make_test_codec(true);

struct CodecCloser {
    // avcodec_free_context wants the address of a pointer and nulls it; here that is the local
    // parameter.
    void operator()(AVCodecContext *c) const { avcodec_free_context(&c); }
};
using CodecPtr = std::unique_ptr<AVCodecContext, CodecCloser>;

// Opens a mono 8000 Hz test decoder. The codec has no init callback, so the sample format and
// layout that test_decode copies into its frames must be set here.
CodecPtr open_test(const AVCodec *codec, bool silence_bit, AVSampleFormat fmt = AV_SAMPLE_FMT_S16)
{
    CodecPtr c(avcodec_alloc_context3(codec));
    c->sample_fmt = fmt;
    c->sample_rate = 8000;
    c->channels = 1;
    c->channel_layout = AV_CH_LAYOUT_MONO;
    // One time stamp unit equals one sample, so consecutive 64-sample frames are 64 apart, as in
    // the pts 0, 64, 128 used below.
    c->pkt_timebase = AVRational{1, 8000};
    if (silence_bit)
        c->flags2 |= AV_CODEC_FLAG2_INSERT_SILENCE;
    EXPECT_EQ(avcodec_open2(c.get(), codec, nullptr), 0);
    return c;
}

// Valid only for contexts from open_test; other decoders keep a different structure in priv_data.
TestDecoder *state(AVCodecContext *c) { return static_cast<TestDecoder *>(c->priv_data); }

// A packet of test payload (or none) with the given time stamps.
AVPacket *packet(int64_t pts, bool payload = true)
{
    AVPacket *p = av_packet_alloc();
    if (payload) {
        // The contents don't matter to test_decode, which looks only at the size. Without this
        // branch the packet keeps a null data pointer and size 0.
        av_new_packet(p, 8);
        memset(p->data, 1, 8);
    }
    p->pts = p->dts = pts;
    return p;
}

// Side data of type 30 carrying the dictionary's address (or raw bytes).
void add_dictionary(AVPacket *p, AVDictionary *dict, int size = (int)sizeof(AVDictionary *))
{
    uint8_t *side = av_packet_new_side_data(p, AV_PKT_DATA_DICTIONARY, size);
    ASSERT_NE(side, nullptr);
    // Copies the pointer, not the dictionary, so the Dict must stay alive while the decoder may
    // still read the packet. With a size of 4, only the first four bytes of the address are
    // stored; the min also keeps a larger size from reading past the pointer.
    memcpy(side, &dict, std::min<size_t>(size, sizeof(dict)));
}

// Owns a dictionary for the length of a scope. A null argument still gives a real dictionary, but
// one without a "silence" entry.
struct Dict {
    AVDictionary *d = nullptr;
    explicit Dict(const char *silence) {
        if (silence)
            av_dict_set(&d, "silence", silence, 0);
        else
            av_dict_set(&d, "other", "1", 0);
    }
    ~Dict() { av_dict_free(&d); }
};

// Takes ownership: the packet is freed whether or not the decoder accepted it, so callers must not
// touch it afterwards.
int send(AVCodecContext *c, AVPacket *p)
{
    int ret = avcodec_send_packet(c, p);
    av_packet_free(&p);
    return ret;
}

// What one receive call gives: the error, or the frame's samples and times.
struct Got {
    // On an error only ret changes; the other fields keep these defaults. A check on pts alone
    // therefore fails too when no frame came out.
    int ret = 0;
    int nb_samples = 0;
    int64_t pts = AV_NOPTS_VALUE;
    int64_t best_effort = AV_NOPTS_VALUE;
    bool silent = false;    // every byte of every plane is the silence value
    bool test_data = false; // every byte is the test decoder's byte
};

Got receive(AVCodecContext *c)
{
    Got g;
    AVFrame *f = av_frame_alloc();
    g.ret = avcodec_receive_frame(c, f);
    if (g.ret == 0) {
        g.nb_samples = f->nb_samples;
        g.pts = f->pts;
        g.best_effort = f->best_effort_timestamp;
        const AVSampleFormat fmt = AVSampleFormat(f->format);
        const bool planar = av_sample_fmt_is_planar(fmt);
        const int planes = planar ? f->channels : 1;
        // Bytes in one plane: a planar format has one channel per plane, a packed one has all
        // channels in the first. 300 mono samples give 600 bytes as S16 and 1200 as FLTP.
        const int bytes = f->nb_samples * av_get_bytes_per_sample(fmt) * (planar ? 1 : f->channels);
        // Unsigned 8-bit audio has its midpoint at 0x80; in the other formats silence is all zero
        // bytes.
        const uint8_t zero = fmt == AV_SAMPLE_FMT_U8 || fmt == AV_SAMPLE_FMT_U8P ? 0x80 : 0;
        // A frame without bytes counts as neither silent nor test data, instead of passing both
        // checks for lack of a mismatch.
        g.silent = g.test_data = bytes > 0;
        for (int p = 0; p < planes; p++)
            for (int i = 0; i < bytes; i++) {
                g.silent = g.silent && f->extended_data[p][i] == zero;
                g.test_data = g.test_data && f->extended_data[p][i] == kTestByte;
            }
    }
    av_frame_free(&f);
    return g;
}

// --- AAC: no delay capability, no frame threads ---

struct AacInput {
    AVFormatContext *fc = nullptr;
    int stream = -1;
    CodecPtr codec;
    explicit AacInput(bool silence_bit)
    {
        EXPECT_EQ(avformat_open_input(&fc, fixture("audio.m4a").c_str(), nullptr, nullptr), 0);
        // codec stays null when the fixture can't be opened, which is why the tests assert on
        // in.codec before using it.
        if (!fc)
            return;
        stream = av_find_best_stream(fc, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        AVStream *st = fc->streams[stream];
        const AVCodec *dec = avcodec_find_decoder(st->codecpar->codec_id);
        codec.reset(avcodec_alloc_context3(dec));
        avcodec_parameters_to_context(codec.get(), st->codecpar);
        codec->pkt_timebase = st->time_base;
        if (silence_bit)
            codec->flags2 |= AV_CODEC_FLAG2_INSERT_SILENCE;
        EXPECT_EQ(avcodec_open2(codec.get(), dec, nullptr), 0);
    }
    ~AacInput() { avformat_close_input(&fc); }
    // Sends the next audio packet; returns its pts (AV_NOPTS_VALUE at the end).
    int64_t send_next()
    {
        AVPacket *p = av_packet_alloc();
        while (av_read_frame(fc, p) == 0) {
            if (p->stream_index == stream) {
                // Read before send(), which frees the packet.
                int64_t pts = p->pts;
                EXPECT_EQ(send(codec.get(), p), 0);
                return pts;
            }
            // Packets of other streams are released so that the same AVPacket can be read into
            // again.
            av_packet_unref(p);
        }
        av_packet_free(&p);
        return AV_NOPTS_VALUE;
    }
};

TEST(Silence, AacRequestGivesSilentFrameThenEofThenResumes)
{
    // The second base is 3 * 2^31 = 6442450944, too large for 32 bits, so a time stamp cut to int
    // on its way to the silent frame would show.
    for (int64_t base : {INT64_C(0), INT64_C(3) << 31}) {
        SCOPED_TRACE(base);
        AacInput in(true);
        ASSERT_TRUE(in.codec);
        int64_t last = AV_NOPTS_VALUE;
        int frames = 0;
        for (int i = 0; i < 5; i++) {
            last = in.send_next();
            Got g = receive(in.codec.get());
            // A packet may give no frame yet, so EAGAIN is accepted here and the count after the
            // loop sets the minimum. Receiving after each send also leaves no decoded frame
            // waiting ahead of the silence.
            ASSERT_TRUE(g.ret == 0 || g.ret == AVERROR(EAGAIN)) << g.ret;
            frames += g.ret == 0;
        }
        EXPECT_GE(frames, 3);
        // The request: no payload, its time after the last packet's (beyond
        // 2^31 in the second round).
        int64_t when = base + last + 1024;
        Dict dict("1024");
        AVPacket *req = packet(when, false);
        add_dictionary(req, dict.d);
        ASSERT_EQ(send(in.codec.get(), req), 0);
        Got g = receive(in.codec.get());
        ASSERT_EQ(g.ret, 0);
        EXPECT_EQ(g.nb_samples, 1024);
        EXPECT_TRUE(g.silent);
        EXPECT_EQ(g.pts, when);
        EXPECT_EQ(g.best_effort, when);
        EXPECT_EQ(receive(in.codec.get()).ret, AVERROR_EOF);
        // Asked twice, because the end of stream has to last until the flush.
        EXPECT_EQ(receive(in.codec.get()).ret, AVERROR_EOF);

        avcodec_flush_buffers(in.codec.get());
        in.send_next();
        g = receive(in.codec.get());
        ASSERT_EQ(g.ret, 0);
        EXPECT_EQ(g.nb_samples, 1024);
        EXPECT_FALSE(g.silent);
    }
}

TEST(Silence, AacWithoutTheBitIgnoresRequest)
{
    AacInput in(false);
    ASSERT_TRUE(in.codec);
    in.send_next();
    in.send_next();
    // Takes the waiting frame. With its output slot empty, FFmpeg decodes during the next send
    // call, so the decoder's refusal comes back from send itself.
    ASSERT_EQ(receive(in.codec.get()).ret, 0);
    Dict dict("1024");
    AVPacket *req = packet(5000, false);
    add_dictionary(req, dict.d);
    // FFmpeg's behaviour: the packet reaches the decoder with an empty
    // payload, which AAC refuses; no silence, and decoding goes on.
    EXPECT_EQ(send(in.codec.get(), req), AVERROR_INVALIDDATA);
    // EAGAIN rather than AVERROR_EOF: the ignored request did not put the decoder into the
    // end-of-stream state.
    EXPECT_EQ(receive(in.codec.get()).ret, AVERROR(EAGAIN));
    in.send_next();
    Got g = receive(in.codec.get());
    ASSERT_EQ(g.ret, 0);
    EXPECT_FALSE(g.silent);
}

// --- the test decoder ---

TEST(Silence, DelayedFramesComeFirst)
{
    CodecPtr c = open_test(&g_delay, true);
    ASSERT_EQ(send(c.get(), packet(0)), 0);
    ASSERT_EQ(send(c.get(), packet(64)), 0);
    EXPECT_EQ(receive(c.get()).ret, AVERROR(EAGAIN));
    // Both packets are inside the decoder, so the two frames expected before the silence can only
    // come from draining it.
    EXPECT_EQ(state(c.get())->nb_held, 2);

    Dict dict("100");
    AVPacket *req = packet(128, false);
    add_dictionary(req, dict.d);
    ASSERT_EQ(send(c.get(), req), 0);

    Got g = receive(c.get());
    ASSERT_EQ(g.ret, 0);
    EXPECT_TRUE(g.test_data);
    EXPECT_EQ(g.pts, 0);
    // A packet sent while the request is served waits in the input.
    ASSERT_EQ(send(c.get(), packet(9000)), 0);
    g = receive(c.get());
    ASSERT_EQ(g.ret, 0);
    EXPECT_TRUE(g.test_data);
    EXPECT_EQ(g.pts, 64);
    g = receive(c.get());
    ASSERT_EQ(g.ret, 0);
    EXPECT_EQ(g.nb_samples, 100);
    EXPECT_TRUE(g.silent);
    EXPECT_EQ(g.best_effort, 128);
    EXPECT_EQ(receive(c.get()).ret, AVERROR_EOF);
    // Still 2: the packet with pts 9000 was accepted but has not reached the decoder.
    EXPECT_EQ(state(c.get())->decodes, 2);

    // The flush discards the waiting packet; decoding resumes.
    avcodec_flush_buffers(c.get());
    for (int64_t pts : {200, 264, 328})
        ASSERT_EQ(send(c.get(), packet(pts)), 0);
    g = receive(c.get());
    ASSERT_EQ(g.ret, 0);
    EXPECT_EQ(g.pts, 200);
    EXPECT_TRUE(g.test_data);
    // 2 before the flush plus the three new packets. Had the packet with pts 9000 survived the
    // flush, this would be 6.
    EXPECT_EQ(state(c.get())->decodes, 5);
}

TEST(Silence, FlushWhilePendingDiscardsRequest)
{
    CodecPtr c = open_test(&g_delay, true);
    ASSERT_EQ(send(c.get(), packet(0)), 0);
    ASSERT_EQ(send(c.get(), packet(64)), 0);
    Dict dict("100");
    AVPacket *req = packet(128, false);
    add_dictionary(req, dict.d);
    ASSERT_EQ(send(c.get(), req), 0);
    // Takes the first held frame, so the flush comes with the request half served: the frame for
    // 64 and the 100 silent samples are still due.
    ASSERT_EQ(receive(c.get()).ret, 0);

    avcodec_flush_buffers(c.get());
    for (int64_t pts : {200, 264, 328, 392})
        ASSERT_EQ(send(c.get(), packet(pts)), 0);
    std::vector<int64_t> times;
    for (;;) {
        Got g = receive(c.get());
        if (g.ret < 0) {
            EXPECT_EQ(g.ret, AVERROR(EAGAIN));
            break;
        }
        EXPECT_TRUE(g.test_data);
        times.push_back(g.pts);
    }
    // Four packets with a delay of two: 200 and 264 come out, while 328 and 392 stay held for the
    // drain below.
    EXPECT_EQ(times, (std::vector<int64_t>{200, 264}));
    // an ordinary drain afterwards gives the held frames and no silence
    ASSERT_EQ(avcodec_send_packet(c.get(), nullptr), 0);
    EXPECT_EQ(receive(c.get()).pts, 328);
    EXPECT_EQ(receive(c.get()).pts, 392);
    EXPECT_EQ(receive(c.get()).ret, AVERROR_EOF);
}

TEST(Silence, RequestPayloadIsNeverDecoded)
{
    // One packed format with zero silence, one whose silence is 0x80, and one planar float format.
    for (AVSampleFormat fmt : {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_U8, AV_SAMPLE_FMT_FLTP}) {
        SCOPED_TRACE(av_get_sample_fmt_name(fmt));
        CodecPtr c = open_test(&g_plain, true, fmt);
        Dict dict("300");
        // Unlike the other requests, this one has a payload. The test decoder would turn it into a
        // 64-sample frame, so 300 silent samples and a decode count of 0 show it was skipped.
        AVPacket *req = packet(40);
        add_dictionary(req, dict.d);
        ASSERT_EQ(send(c.get(), req), 0);
        Got g = receive(c.get());
        ASSERT_EQ(g.ret, 0);
        EXPECT_EQ(g.nb_samples, 300);
        EXPECT_TRUE(g.silent);
        EXPECT_EQ(g.best_effort, 40);
        EXPECT_EQ(receive(c.get()).ret, AVERROR_EOF);
        EXPECT_EQ(state(c.get())->decodes, 0);
    }
}

// Packets that ask for no silence are decoded as FFmpeg would.
TEST(Silence, NoRequestDecodesNormally)
{
    struct Row {
        const char *name;
        bool bit;
        const char *silence;  // null: a dictionary without "silence"
        int side_size;
        bool null_dict;
    };
    // A side size of 8 is a full pointer on a 64-bit build, and 4 is too short for one. The null
    // dictionary row has the full size but stores a null address.
    for (const Row &r : {Row{"zero", true, "0", 8, false}, Row{"negative", true, "-5", 8, false},
                         Row{"not a number", true, "abc", 8, false}, Row{"no entry", true, nullptr, 8, false},
                         Row{"null dictionary", true, "100", 8, true}, Row{"short side data", true, "100", 4, false},
                         Row{"bit off", false, "100", 8, false}}) {
        SCOPED_TRACE(r.name);
        for (bool payload : {true, false}) {
            SCOPED_TRACE(payload);
            CodecPtr c = open_test(&g_plain, r.bit);
            Dict dict(r.silence);
            AVPacket *p = packet(40, payload);
            // Without a payload, this side data is what keeps FFmpeg from taking the packet for
            // the end-of-stream marker.
            add_dictionary(p, r.null_dict ? nullptr : dict.d, r.side_size);
            ASSERT_EQ(send(c.get(), p), 0);
            Got g = receive(c.get());
            if (payload) {
                ASSERT_EQ(g.ret, 0);
                EXPECT_TRUE(g.test_data);
                EXPECT_EQ(g.nb_samples, kTestSamples);
                EXPECT_EQ(state(c.get())->decodes, 1);
            } else {
                // the decoder sees an empty payload: no frame, decoding goes on
                EXPECT_EQ(g.ret, AVERROR(EAGAIN));
                ASSERT_EQ(send(c.get(), packet(80)), 0);
                g = receive(c.get());
                ASSERT_EQ(g.ret, 0);
                // The time stamp shows that the frame belongs to the new packet and not to the
                // empty one with pts 40.
                EXPECT_EQ(g.pts, 80);
                EXPECT_TRUE(g.test_data);
            }
        }
    }
}

TEST(Silence, EmptyPayloadWithSideDataNeedsTheBit)
{
    for (bool bit : {true, false}) {
        SCOPED_TRACE(bit);
        CodecPtr c = open_test(&g_plain, bit);
        uint8_t byte = 0;
        Dict dict("10");
        AVPacket *p = packet(40, false);
        add_dictionary(p, dict.d);
        p->data = &byte;  // a payload pointer with size 0
        // Not through send(), which would free the packet before its data pointer could be reset.
        int ret = avcodec_send_packet(c.get(), p);
        // The pointer refers to a local variable the packet doesn't own, so it is cleared before
        // the packet is freed.
        p->data = nullptr;
        av_packet_free(&p);
        if (bit) {
            ASSERT_EQ(ret, 0);
            Got g = receive(c.get());
            ASSERT_EQ(g.ret, 0);
            EXPECT_EQ(g.nb_samples, 10);
            EXPECT_TRUE(g.silent);
        } else {
            // FFmpeg refuses a packet with a data pointer but size 0; only with the bit set is the
            // request recognised in spite of that.
            EXPECT_EQ(ret, AVERROR(EINVAL));
        }
    }
}

TEST(Silence, VideoDecoderIgnoresRequest)
{
    AVFormatContext *fc = nullptr;
    ASSERT_EQ(avformat_open_input(&fc, fixture("video_only.mp4").c_str(), nullptr, nullptr), 0);
    // The loops below send packets without looking at stream_index, so the fixture's video must be
    // its only stream.
    AVStream *st = fc->streams[0];
    const AVCodec *dec = avcodec_find_decoder(st->codecpar->codec_id);
    CodecPtr c(avcodec_alloc_context3(dec));
    avcodec_parameters_to_context(c.get(), st->codecpar);
    c->thread_count = 1;
    c->flags2 |= AV_CODEC_FLAG2_INSERT_SILENCE;
    ASSERT_EQ(avcodec_open2(c.get(), dec, nullptr), 0);

    AVPacket *p = av_packet_alloc();
    AVFrame *f = av_frame_alloc();
    int frames = 0, sent = 0;
    auto drain_ready = [&] {
        while (avcodec_receive_frame(c.get(), f) == 0) {
            EXPECT_EQ(f->width, 320);
            // Video frames have no samples; a silent audio frame slipping through would fail here.
            EXPECT_EQ(f->nb_samples, 0);
            frames++;
            av_frame_unref(f);
        }
    };
    // The count is tested before reading, so no packet is taken from the file and then dropped
    // when the loop ends.
    while (sent < 10 && av_read_frame(fc, p) == 0) {
        ASSERT_EQ(avcodec_send_packet(c.get(), p), 0);
        av_packet_unref(p);
        sent++;
        drain_ready();
    }
    Dict dict("1024");
    AVPacket *req = packet(100000, false);
    add_dictionary(req, dict.d);
    ASSERT_EQ(send(c.get(), req), 0);
    drain_ready();
    // The rest of the stream decodes on; every packet gives a picture.
    while (av_read_frame(fc, p) == 0) {
        ASSERT_EQ(avcodec_send_packet(c.get(), p), 0);
        av_packet_unref(p);
        sent++;
        drain_ready();
    }
    ASSERT_EQ(avcodec_send_packet(c.get(), nullptr), 0);
    drain_ready();
    // The request isn't counted in sent, so equality means it neither added a frame nor cost one.
    EXPECT_EQ(frames, sent);
    av_frame_free(&f);
    av_packet_free(&p);
    avformat_close_input(&fc);
}

}  // namespace
