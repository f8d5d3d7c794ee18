// Decodes every audio and video packet of a file with the library's own
// FFmpeg build and nothing else: the floor that playback is compared with.
#include <chrono>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: decode-floor FILE\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    double first_video_ms = -1;
    AVFormatContext *fc = nullptr;
    if (avformat_open_input(&fc, argv[1], nullptr, nullptr) < 0 || avformat_find_stream_info(fc, nullptr) < 0) {
        fprintf(stderr, "decode-floor: cannot open %s\n", argv[1]);
        return 1;
    }
    AVCodecContext *dec[64] = {};
    for (unsigned i = 0; i < fc->nb_streams && i < 64; i++) {
        AVCodecParameters *par = fc->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO && par->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        const AVCodec *codec = avcodec_find_decoder(par->codec_id);
        if (!codec)
            continue;
        dec[i] = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec[i], par);
        AVDictionary *opts = nullptr;
        av_dict_set(&opts, "threads", "auto", 0);
        if (avcodec_open2(dec[i], codec, &opts) < 0)
            avcodec_free_context(&dec[i]);
        av_dict_free(&opts);
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    long frames = 0;
    auto drain = [&](AVCodecContext *c) {
        while (avcodec_receive_frame(c, frame) == 0) {
            if (first_video_ms < 0 && c->codec_type == AVMEDIA_TYPE_VIDEO)
                first_video_ms =
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            frames++;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fc, pkt) == 0) {
        if (pkt->stream_index < 64 && dec[pkt->stream_index]) {
            avcodec_send_packet(dec[pkt->stream_index], pkt);
            drain(dec[pkt->stream_index]);
        }
        av_packet_unref(pkt);
    }
    for (auto &c : dec)
        if (c) {
            avcodec_send_packet(c, nullptr);
            drain(c);
            avcodec_free_context(&c);
        }
    printf("frames %ld\n", frames);
    // Open, probe, decoder open and the decoder's own start (frame threads
    // give out nothing until each has a packet): the floor of the player's
    // prepare -> first picture.
    printf("first video frame %.1f ms after open\n", first_video_ms);
    printf("duration %.3f s\n", fc->duration > 0 ? fc->duration / double(AV_TIME_BASE) : 0.0);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&fc);
    return 0;
}
