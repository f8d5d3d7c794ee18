// A video stream of a fixture as a platform decoder is fed it: codec data
// (H.264 parameter sets with start codes, or the MPEG-4 configuration) and
// access units with start codes, plus a reference decode of the same
// packets by the library's FFmpeg (I420 planes by presentation time).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <stdint.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fixtures.hpp"

namespace morvu::test {

struct CodecClip {
    AVCodecID codec = AV_CODEC_ID_NONE;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> sps;     // start code + SPS (H.264)
    std::vector<uint8_t> pps;     // start code + PPS (H.264)
    std::vector<uint8_t> config;  // the stream's configuration as stored (MPEG-4, MPEG-2)
    std::vector<uint8_t> params;  // every HEVC parameter set with start codes
    struct Unit {
        std::vector<uint8_t> bytes;
        int64_t pts_us;
        bool key;
    };
    std::vector<Unit> units;
    std::map<int64_t, std::vector<uint8_t>> reference;  // pts → packed I420

    bool ok() const { return !units.empty() && !reference.empty(); }
};

namespace clip_detail {

inline void append_nal(std::vector<uint8_t> &out, const uint8_t *p, size_t n)
{
    static const uint8_t start[4] = {0, 0, 0, 1};
    out.insert(out.end(), start, start + 4);
    out.insert(out.end(), p, p + n);
}

// avcC → SPS and PPS with start codes (the first of each).
inline void parse_avcc(const uint8_t *p, size_t n, CodecClip &clip)
{
    if (n < 7)
        return;
    size_t pos = 5;
    int nsps = p[pos++] & 0x1F;
    for (int i = 0; i < nsps && pos + 2 <= n; i++) {
        size_t len = (size_t)(p[pos] << 8 | p[pos + 1]);
        pos += 2;
        if (pos + len > n)
            return;
        if (i == 0)
            append_nal(clip.sps, p + pos, len);
        pos += len;
    }
    if (pos >= n)
        return;
    int npps = p[pos++];
    for (int i = 0; i < npps && pos + 2 <= n; i++) {
        size_t len = (size_t)(p[pos] << 8 | p[pos + 1]);
        pos += 2;
        if (pos + len > n)
            return;
        if (i == 0)
            append_nal(clip.pps, p + pos, len);
        pos += len;
    }
}

// hvcC → every parameter set with start codes.
inline void parse_hvcc(const uint8_t *p, size_t n, CodecClip &clip)
{
    if (n < 23)
        return;
    size_t pos = 23;
    const int arrays = p[22];
    for (int a = 0; a < arrays && pos + 3 <= n; a++) {
        const int count = p[pos + 1] << 8 | p[pos + 2];
        pos += 3;
        for (int i = 0; i < count && pos + 2 <= n; i++) {
            const size_t len = (size_t)(p[pos] << 8 | p[pos + 1]);
            pos += 2;
            if (pos + len > n)
                return;
            append_nal(clip.params, p + pos, len);
            pos += len;
        }
    }
}

inline std::vector<uint8_t> annexb(const AVPacket *pkt)
{
    std::vector<uint8_t> out;
    size_t pos = 0, n = (size_t)pkt->size;
    while (pos + 4 <= n) {
        size_t len = (size_t)pkt->data[pos] << 24 | (size_t)pkt->data[pos + 1] << 16 |
                     (size_t)pkt->data[pos + 2] << 8 | pkt->data[pos + 3];
        pos += 4;
        if (len > n - pos)
            break;
        append_nal(out, pkt->data + pos, len);
        pos += len;
    }
    return out;
}

inline std::vector<uint8_t> packed(const AVFrame *f)
{
    const int w = f->width, h = f->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> out;
    out.reserve((size_t)(w * h + 2 * cw * ch));
    for (int y = 0; y < h; y++)
        out.insert(out.end(), f->data[0] + y * f->linesize[0], f->data[0] + y * f->linesize[0] + w);
    for (int plane = 1; plane <= 2; plane++)
        for (int y = 0; y < ch; y++)
            out.insert(out.end(), f->data[plane] + y * f->linesize[plane],
                       f->data[plane] + y * f->linesize[plane] + cw);
    return out;
}

}  // namespace clip_detail

// Reads at most max_units video packets of a fixture.
inline CodecClip LoadCodecClip(const std::string &path, size_t max_units = 1000000)
{
    CodecClip clip;
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0)
        return clip;
    if (avformat_find_stream_info(fmt, nullptr) < 0) {
        avformat_close_input(&fmt);
        return clip;
    }
    int vi = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (vi < 0) {
        avformat_close_input(&fmt);
        return clip;
    }
    AVStream *st = fmt->streams[vi];
    AVCodecParameters *par = st->codecpar;
    clip.codec = par->codec_id;
    clip.width = par->width;
    clip.height = par->height;
    if (par->extradata && par->extradata_size > 0) {
        clip.config.assign(par->extradata, par->extradata + par->extradata_size);
        if (clip.codec == AV_CODEC_ID_H264)
            clip_detail::parse_avcc(par->extradata, (size_t)par->extradata_size, clip);
        if (clip.codec == AV_CODEC_ID_HEVC)
            clip_detail::parse_hvcc(par->extradata, (size_t)par->extradata_size, clip);
    }
    const AVCodec *dec = avcodec_find_decoder(par->codec_id);
    AVCodecContext *ctx = dec ? avcodec_alloc_context3(dec) : nullptr;
    if (ctx) {
        avcodec_parameters_to_context(ctx, par);
        ctx->pkt_timebase = st->time_base;
        ctx->thread_count = 1;
        if (avcodec_open2(ctx, dec, nullptr) < 0)
            avcodec_free_context(&ctx);
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    auto drain = [&]() {
        while (ctx && avcodec_receive_frame(ctx, frame) == 0) {
            int64_t pts = frame->best_effort_timestamp;
            clip.reference[av_rescale_q(pts, st->time_base, AVRational{1, 1000000})] = clip_detail::packed(frame);
            av_frame_unref(frame);
        }
    };
    while (clip.units.size() < max_units && av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == vi) {
            CodecClip::Unit u;
            const bool length_prefixed = clip.codec == AV_CODEC_ID_H264 || clip.codec == AV_CODEC_ID_HEVC;
            u.bytes = length_prefixed ? clip_detail::annexb(pkt)
                                      : std::vector<uint8_t>(pkt->data, pkt->data + pkt->size);
            u.pts_us = av_rescale_q(pkt->pts, st->time_base, AVRational{1, 1000000});
            u.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
            clip.units.push_back(std::move(u));
            if (ctx && avcodec_send_packet(ctx, pkt) == 0)
                drain();
        }
        av_packet_unref(pkt);
    }
    if (ctx) {
        avcodec_send_packet(ctx, nullptr);
        drain();
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return clip;
}

// Takes the reference pictures from raw yuv420p in presentation order (a
// decode by another FFmpeg): the k-th picture belongs to the k-th smallest
// time of the clip's access units. False when the sizes disagree.
inline bool AttachRawReference(CodecClip &clip, const std::string &path)
{
    const std::string raw = read_whole_file(path);
    const size_t cw = (size_t)(clip.width + 1) / 2, ch = (size_t)(clip.height + 1) / 2;
    const size_t frame = (size_t)clip.width * clip.height + 2 * cw * ch;
    std::vector<int64_t> times;
    for (const auto &u : clip.units)
        times.push_back(u.pts_us);
    std::sort(times.begin(), times.end());
    if (frame == 0 || raw.size() != frame * times.size())
        return false;
    clip.reference.clear();
    for (size_t k = 0; k < times.size(); k++)
        clip.reference[times[k]] = std::vector<uint8_t>(raw.begin() + (long)(k * frame), raw.begin() + (long)((k + 1) * frame));
    return true;
}

}  // namespace morvu::test
