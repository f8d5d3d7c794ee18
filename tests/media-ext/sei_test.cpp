// Sender text in H.264 SEI: unregistered user data tagged "ZPQ" and SEI
// type 243 carry a text that the H.264 decoder attaches to the next picture
// it outputs as the frame metadata "quor_info". Malformed messages are
// rejected without reading past their NAL unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One SEI message: payload type and payload size, each coded with 0xFF
// extension bytes, then the payload. `claimed` overrides the coded size.
Bytes sei_message(unsigned type, const Bytes &payload, long claimed = -1) {
    Bytes out;
    for (; type >= 255; type -= 255)
        out.push_back(0xFF);
    out.push_back(uint8_t(type));
    unsigned long size = claimed >= 0 ? static_cast<unsigned long>(claimed) : payload.size();
    for (; size >= 255; size -= 255)
        out.push_back(0xFF);
    out.push_back(uint8_t(size));
    return cat(out, payload);
}

// An Annex B SEI NAL unit: start code, NAL header, the messages with
// emulation prevention bytes inserted and, unless `raw_end`, the rbsp stop
// bit byte.
Bytes sei_nal(const std::vector<Bytes> &messages, bool raw_end = false) {
    Bytes rbsp;
    for (const auto &m : messages)
        rbsp = cat(rbsp, m);
    if (!raw_end)
        rbsp.push_back(0x80);
    Bytes out = {0, 0, 0, 1, 0x06};
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros == 2 && b <= 3) {
            out.push_back(3);
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Unregistered user data tagged "ZPQ": the tag, one free byte, the text.
Bytes tagged(const std::string &text) { return sei_message(5, cat(bytes("ZPQ\x01"), bytes(text))); }
Bytes type243(const std::string &text) { return sei_message(243, bytes(text)); }
// Recovery point, recovery_frame_cnt 0 (ue "1"), flags 0, then alignment.
Bytes recovery_point() { return sei_message(6, {0x80}); }

struct Input {
    Bytes data;
    int64_t pts = AV_NOPTS_VALUE;
    int flags = 0;
    bool fill_padding = false;  // padding of 'X' instead of zeros
};

struct Picture {
    int64_t pts;
    bool key;
    std::optional<std::string> text;  // "quor_info"
};

struct Decoded {
    std::vector<Picture> pictures;  // in output order
    // Per input: index of the first picture received after sending it.
    std::vector<size_t> next_picture;
};

Decoded decode_with(const std::vector<Input> &inputs, int threads) {
    Decoded run;
    const AVCodec *codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = threads;
    ctx->thread_type = FF_THREAD_FRAME;
    EXPECT_EQ(avcodec_open2(ctx, codec, nullptr), 0);
    AVFrame *frame = av_frame_alloc();
    AVPacket *pkt = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            Picture p{frame->pts, frame->key_frame != 0, std::nullopt};
            if (AVDictionaryEntry *e = av_dict_get(frame->metadata, "quor_info", nullptr, 0))
                p.text = e->value;
            run.pictures.push_back(p);
            av_frame_unref(frame);
        }
    };
    for (const auto &in : inputs) {
        // The data ends exactly at the packet's size; only the padding that
        // FFmpeg requires follows it.
        EXPECT_EQ(av_new_packet(pkt, int(in.data.size())), 0);
        memcpy(pkt->data, in.data.data(), in.data.size());
        if (in.fill_padding)
            memset(pkt->data + in.data.size(), 'X', AV_INPUT_BUFFER_PADDING_SIZE);
        pkt->pts = pkt->dts = in.pts;
        pkt->flags = in.flags;
        // A packet without a picture is refused ("no frame!"); its SEI is
        // parsed all the same.
        avcodec_send_packet(ctx, pkt);
        av_packet_unref(pkt);
        run.next_picture.push_back(run.pictures.size());
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    return run;
}

// Decodes with `threads` frame threads. Frame threads give out the same
// pictures in the same order as one thread, only some packets later, so
// next_picture is taken from a decode with one thread: the picture that
// the decoder gives out for each input, whatever the thread count.
Decoded decode(const std::vector<Input> &inputs, int threads = 1) {
    Decoded run = decode_with(inputs, threads);
    if (threads != 1) {
        Decoded one = decode_with(inputs, 1);
        EXPECT_EQ(run.pictures.size(), one.pictures.size());
        for (size_t i = 0; i < std::min(run.pictures.size(), one.pictures.size()); i++)
            EXPECT_EQ(run.pictures[i].pts, one.pictures[i].pts) << "picture " << i;
        run.next_picture = one.next_picture;
    }
    return run;
}

// The video of av.ts: Annex B access units with B-frames.
const std::vector<Input> &ts_video() {
    static const std::vector<Input> packets = [] {
        std::vector<Input> out;
        AVFormatContext *fc = nullptr;
        if (avformat_open_input(&fc, morvu::test::fixture("av.ts").c_str(), nullptr, nullptr) < 0)
            return out;
        int v = av_find_best_stream(fc, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        AVPacket *pkt = av_packet_alloc();
        while (v >= 0 && av_read_frame(fc, pkt) == 0) {
            if (pkt->stream_index == v)
                out.push_back({Bytes(pkt->data, pkt->data + pkt->size), pkt->pts, pkt->flags});
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&fc);
        return out;
    }();
    return packets;
}

constexpr size_t kAt = 10;  // the access unit that gets the SEI NAL unit

// av.ts's video with `nal` put in front of access unit kAt.
std::vector<Input> with_sei_at(size_t at, const Bytes &nal) {
    auto inputs = ts_video();
    inputs[at].data = cat(nal, inputs[at].data);
    return inputs;
}

// Texts of the pictures that carry one, as (picture index, text).
std::vector<std::pair<size_t, std::string>> texts(const Decoded &run) {
    std::vector<std::pair<size_t, std::string>> out;
    for (size_t i = 0; i < run.pictures.size(); i++)
        if (run.pictures[i].text)
            out.emplace_back(i, *run.pictures[i].text);
    return out;
}

// Each case runs with one decoding thread and with several frame threads:
// the text stays with the picture the decoder gives out after it, whichever
// thread parsed it.
class SenderText : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_GT(ts_video().size(), kAt + 5) << "fixture av.ts missing";
        baseline_ = decode(ts_video(), GetParam());
        ASSERT_EQ(baseline_.pictures.size(), ts_video().size());
        ASSERT_TRUE(texts(baseline_).empty());
    }
    Decoded baseline_;
};

TEST_P(SenderText, MessageGoesToTheNextOutputPictureOnly) {
    const std::string time16 = "1700000000123456";
    const std::string long600 = [] {
        std::string s;
        for (int i = 0; i < 600; i++)
            s += char('a' + i % 26);
        return s;
    }();
    struct Case {
        const char *name;
        Bytes nal;
        std::optional<std::string> text;
    } cases[] = {
        {"tagged user data, 20 bytes", sei_nal({tagged(time16)}), time16},
        {"tagged user data, 5 bytes", sei_nal({tagged("7")}), "7"},
        {"tagged user data, exactly 4 bytes: no text", sei_nal({tagged("")}), std::nullopt},
        {"untagged user data", sei_nal({sei_message(5, bytes("ZPX\x01" "0123456789abcdef"))}),
         std::nullopt},
        {"type 243", sei_nal({type243("sender 1")}), "sender 1"},
        {"type 243 of 600 bytes keeps 511", sei_nal({type243(long600)}), long600.substr(0, 511)},
        {"a 0 byte ends the text", sei_nal({type243(std::string("ab\0cd", 5))}), "ab"},
        {"text bytes unchanged", sei_nal({type243("\xc3\xa9\x01\xff")}), "\xc3\xa9\x01\xff"},
        {"the later of two messages", sei_nal({tagged("first, the longer one"), type243("second")}),
         "second"},
        {"the later of two NAL units",
         cat(sei_nal({type243("first, the longer one")}), sei_nal({tagged("second")})), "second"},
        // Followed by another message: FFmpeg's loop ignores a last message
        // with nothing after its two header bytes.
        {"an empty type 243 empties the waiting text",
         sei_nal({tagged(time16), type243(""), sei_message(200, bytes("x"))}), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded run = decode(with_sei_at(kAt, c.nal), GetParam());
        ASSERT_EQ(run.pictures.size(), baseline_.pictures.size());
        auto got = texts(run);
        if (c.text) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].first, run.next_picture[kAt]);
            EXPECT_EQ(got[0].second, *c.text);
        } else {
            EXPECT_TRUE(got.empty());
        }
    }
}

TEST_P(SenderText, ShorterTextAfterLongerLeavesNoTail) {
    auto inputs = ts_video();
    inputs[kAt].data = cat(sei_nal({type243("a rather long first sender text")}), inputs[kAt].data);
    inputs[kAt + 2].data = cat(sei_nal({tagged("short")}), inputs[kAt + 2].data);
    Decoded run = decode(inputs, GetParam());
    auto got = texts(run);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_LT(run.next_picture[kAt], run.next_picture[kAt + 2]);
    EXPECT_EQ(got[0], std::make_pair(run.next_picture[kAt], std::string("a rather long first sender text")));
    EXPECT_EQ(got[1], std::make_pair(run.next_picture[kAt + 2], std::string("short")));
}

TEST_P(SenderText, RecoveryPointAfterTaggedMessageIsParsed) {
    // A picture that is not a key frame, and has another picture output
    // after it.
    size_t at = kAt;
    while (at < ts_video().size() && (ts_video()[at].flags & AV_PKT_FLAG_KEY))
        at++;
    int64_t pts = ts_video()[at].pts;
    auto picture_of = [&](const Decoded &run) -> const Picture * {
        for (const auto &p : run.pictures)
            if (p.pts == pts)
                return &p;
        return nullptr;
    };
    ASSERT_NE(picture_of(baseline_), nullptr);
    ASSERT_FALSE(picture_of(baseline_)->key);

    Decoded run = decode(with_sei_at(at, sei_nal({tagged("with recovery"), recovery_point()})), GetParam());
    ASSERT_NE(picture_of(run), nullptr);
    EXPECT_TRUE(picture_of(run)->key);  // recovery_frame_cnt 0 marks it
    auto got = texts(run);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(run.next_picture[at], std::string("with recovery")));
}

TEST_P(SenderText, TextWithoutPictureWaitsForTheNextOne) {
    // An access unit of only an SEI NAL unit: no picture, the text waits.
    auto inputs = ts_video();
    inputs.insert(inputs.begin() + kAt, Input{sei_nal({type243("alone")})});
    Decoded run = decode(inputs, GetParam());
    auto got = texts(run);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(run.next_picture[kAt + 1], std::string("alone")));
}

// Each SEI NAL unit is an access unit of its own that ends exactly at the
// end of the packet data; the padding behind it holds 'X' bytes, which
// would show up in a text read past the NAL unit.
TEST_P(SenderText, OversizedAndTruncatedMessagesAreRejected) {
    const std::string ten = "0123456789";
    struct Case {
        const char *name;
        Bytes nal;
    } cases[] = {
        {"type 243 claims 40 bytes, 10 present", sei_nal({sei_message(243, bytes(ten), 40)})},
        {"type 243 claims 11 bytes, 10 present", sei_nal({sei_message(243, bytes(ten), 11)})},
        {"tagged claims 30 bytes, 14 present",
         sei_nal({sei_message(5, bytes("ZPQ\x01" + ten), 30)})},
        {"tagged claims 5 bytes, tag only", sei_nal({sei_message(5, bytes("ZPQ\x01"), 5)}, true)},
        {"type 243 claims 300 bytes, 260 present",
         sei_nal({sei_message(243, bytes(std::string(260, 'a')), 300)})},
        {"type 243 without the stop bit byte", sei_nal({type243(ten)}, true)},
        {"size cut inside its 0xFF extension", Bytes{0, 0, 0, 1, 0x06, 0xF3, 0xFF, 0xFF}},
        {"type cut inside its 0xFF extension", Bytes{0, 0, 0, 1, 0x06, 0xFF, 0xFF, 0xFF}},
        {"size field missing", Bytes{0, 0, 0, 1, 0x06, 0xF3, 0x01}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto inputs = ts_video();
        Input sei{c.nal};
        sei.fill_padding = true;
        inputs.insert(inputs.begin() + kAt, sei);
        Decoded run = decode(inputs, GetParam());
        EXPECT_EQ(run.pictures.size(), baseline_.pictures.size());
        EXPECT_TRUE(texts(run).empty());
    }
    // The same construction with a well-formed message does deliver.
    auto inputs = ts_video();
    Input sei{sei_nal({sei_message(243, bytes(ten))})};
    sei.fill_padding = true;
    inputs.insert(inputs.begin() + kAt, sei);
    auto got = texts(decode(inputs, GetParam()));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].second, ten);
}

// sei.h264: the tools build's h264_metadata filter put a tagged message
// into every access unit with an SPS.
TEST(SenderTextFixture, MetadataFilterMessagesReachTheNextPictures) {
    std::ifstream f(morvu::test::fixture("sei.h264"), std::ios::binary);
    ASSERT_TRUE(f) << "fixture sei.h264 missing";
    Bytes file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());

    // Split into access units with the H.264 parser.
    AVCodecParserContext *parser = av_parser_init(AV_CODEC_ID_H264);
    ASSERT_NE(parser, nullptr);
    AVCodecContext *pctx = avcodec_alloc_context3(nullptr);
    std::vector<Input> units;
    const uint8_t *p = file.data();
    size_t left = file.size();
    for (;;) {
        uint8_t *out = nullptr;
        int out_size = 0;
        int used = av_parser_parse2(parser, pctx, &out, &out_size, p, int(left), AV_NOPTS_VALUE,
                                    AV_NOPTS_VALUE, 0);
        if (out_size > 0)
            units.push_back({Bytes(out, out + out_size), int64_t(units.size())});
        if (left == 0 && out_size == 0)
            break;
        p += used;
        left -= size_t(used);
    }
    av_parser_close(parser);
    avcodec_free_context(&pctx);

    const std::string tag = "ZPQ!160000000000";
    std::vector<size_t> tagged_units;
    for (size_t i = 0; i < units.size(); i++)
        if (std::search(units[i].data.begin(), units[i].data.end(), tag.begin(), tag.end()) !=
            units[i].data.end())
            tagged_units.push_back(i);
    ASSERT_EQ(units.size(), 75u);
    ASSERT_EQ(tagged_units.size(), 3u);  // the key frames at 0 s, 1 s and 2 s

    for (int threads : {1, 2, 4}) {
        SCOPED_TRACE(threads);
        Decoded run = decode(units, threads);
        ASSERT_EQ(run.pictures.size(), units.size());
        auto got = texts(run);
        ASSERT_EQ(got.size(), tagged_units.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].first, run.next_picture[tagged_units[i]]);
            EXPECT_EQ(got[i].second, "1600000000000123");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, SenderText, ::testing::Values(1, 2, 3, 8),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return std::to_string(info.param) + "_threads";
                         });

}  // namespace
