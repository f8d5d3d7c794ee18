/*
 * Builds up and tears down one playback. stream_open allocates the StreamState, hangs it on the
 * player and starts the refresh thread and then the read thread; component_open later gives a
 * stream its codec context, decoder thread and, for audio, the output device. Shutdown runs the
 * other way: stream_close raises abort_request, joins the two threads, closes each open component,
 * closes the input and lets stream_free release the rest. Stream indices, stream pointers and
 * request flags are shared between threads, so they are written with release stores. The table at
 * the end exposes these functions to the engine through thin adapters.
 */
#include "player/ff_stream_open.h"
#include "player/ff_stream.h"

#include <android/log.h>
#include <cmath>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/display.h>
#include <libavutil/eval.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "android/audio/soundtouch_wrap.h"
#include "player/ff_audio.h"
#include "player/ff_clock.h"
#include "player/ff_decoder.h"
#include "player/ff_ffplay.h"
#include "player/ff_ffplay_props.h"
#include "player/ff_frame_at_time.h"
#include "player/ff_frame_queue.h"
#include "player/ff_packet_queue.h"
#include "player/ff_video.h"
#include "player/vyx_utils.h"

namespace {

// Next channel count to try after a refusal, indexed by the refused count capped at 7. Eight
// channels lead to 6, 4, 2 and 1; odd layouts such as 3 or 5 go to 6 first. A 0 means that this
// sample rate has no channel count left.
const int kNextNbChannels[] = {0, 0, 1, 6, 2, 6, 4, 6};
// Fallback sample rates, tried from the highest index down. The 0 at the front ends the search.
const int kNextSampleRates[] = {0, 44100, 48000};

// True when the demuxer rules out at least one of the binary, generic or byte seek methods and has
// no read_seek of its own. component_open then gives the audio decoder the stream's start time as
// a starting timestamp.
bool stream_can_only_generic_seek(const AVInputFormat *f)
{
    return (f->flags & (AVFMT_NOBINSEARCH | AVFMT_NOGENSEARCH | AVFMT_NO_BYTE_SEEK)) && !f->read_seek;
}

// Raises the high-rate flag when the rate lies above max_fps but below 130; a rate of 130 or more
// is logged as normal. The flag is only set here, not cleared, so component_open can judge two
// rates in a row and either of them is enough.
void judge_fps(FFPlayer *ffp, StreamState *is, AVRational rate)
{
    // An unknown rate has a zero in it; leaving here also avoids a division by zero in av_q2d.
    if (!rate.num || !rate.den)
        return;
    double fps = av_q2d(rate);
    if (fps > ffp->max_fps && fps < 130.0) {
        is->is_video_high_fps = 1;
        av_log(ffp, AV_LOG_WARNING, "fps: %lf (too high)\n", fps);
    } else {
        av_log(ffp, AV_LOG_WARNING, "fps: %lf (normal)\n", fps);
    }
}

}  // namespace

extern "C" {

// Has the form of a libavformat interrupt callback, where a non-zero result makes blocking I/O
// give up. It takes the StreamState as its argument and turns abort_request into that result, with
// an acquire load that pairs with the release stores in stream_close and layer_abort.
int stream_read_interrupt(void *opaque)
{
    StreamState *is = static_cast<StreamState *>(opaque);
    return __atomic_load_n(&is->abort_request, __ATOMIC_ACQUIRE);
}

// Judges by the demuxer name first, then by the URL prefix. The URL counts only when the input has
// an I/O context, and the prefixes are matched in lower case.
int stream_is_realtime(AVFormatContext *s)
{
    if (!strcmp(s->iformat->name, "rtp") || !strcmp(s->iformat->name, "rtsp") || !strcmp(s->iformat->name, "sdp"))
        return 1;
    if (s->pb && s->url && (!strncmp(s->url, "rtp:", 4) || !strncmp(s->url, "udp:", 4)))
        return 1;
    return 0;
}

// Also answers 1 when there is nothing to wait for: no stream selected, an aborted queue, or an
// attached picture, which is a single packet. Otherwise the count must exceed min_frames, so with
// 25 the 26th packet is the one that satisfies it.
int stream_has_enough_packets(AVStream *st, int stream_id, PacketQueue *queue, int min_frames)
{
    if (stream_id < 0)
        return 1;
    // The abort flag and the count are copied under one lock, so that both describe the same
    // moment.
    SDL_LockMutex(queue->mutex);
    int aborted = queue->abort_request;
    int packets = queue->nb_packets;
    SDL_UnlockMutex(queue->mutex);
    return aborted || (st->disposition & AV_DISPOSITION_ATTACHED_PIC) || packets > min_frames;
}

// Passes on the libavformat result: positive for a match, 0 for no match, negative for a malformed
// specifier, which is logged as well.
static int check_stream_specifier(AVFormatContext *s, AVStream *st, const char *spec)
{
    int ret = avformat_match_stream_specifier(s, st, spec);
    if (ret < 0)
        av_log(s, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", spec);
    return ret;
}

// Picks from opts the entries that apply to this stream and codec and returns them in a new
// dictionary that the caller must free. A key may carry a stream specifier after a colon and a
// media type letter in front: for a video stream, "b:v" and "vb" both end up as "b". A malformed
// specifier discards what was collected and gives nullptr, which is also the result when nothing
// applies.
AVDictionary *filter_codec_opts(AVDictionary *opts, enum AVCodecID codec_id, AVFormatContext *s,
                                AVStream *st, const AVCodec *codec)
{
    AVDictionary *ret = nullptr;
    AVDictionaryEntry *t = nullptr;
    // Option lookups are limited to encoding or decoding options, depending on whether the context
    // is an output or an input; the switch below narrows them to the media type.
    int flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    char prefix = 0;
    const AVClass *cc = avcodec_get_class();

    if (!codec)
        codec = s->oformat ? avcodec_find_encoder(codec_id) : avcodec_find_decoder(codec_id);

    switch (st->codecpar->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        prefix = 'v';
        flags |= AV_OPT_FLAG_VIDEO_PARAM;
        break;
    case AVMEDIA_TYPE_AUDIO:
        prefix = 'a';
        flags |= AV_OPT_FLAG_AUDIO_PARAM;
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        prefix = 's';
        flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
        break;
    default:
        break;
    }

    // An empty key with the ignore-suffix flag matches every entry, so this walks the whole
    // dictionary.
    while ((t = av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
        char *p = strchr(t->key, ':');
        if (p) {
            switch (check_stream_specifier(s, st, p + 1)) {
            // The key is cut at the colon inside the caller's dictionary so that the lookups below
            // see the bare option name. Until the colon is put back, no other thread may read that
            // dictionary.
            case 1:
                *p = 0;
                break;
            case 0:
                continue;
            default:
                av_dict_free(&ret);
                return nullptr;
            }
        }
        // An entry is taken unchanged if the generic codec context or the codec's private class
        // knows it. With no codec found there is nothing to check against, so every entry that
        // matches the stream is taken.
        if (av_opt_find(&cc, t->key, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) || !codec ||
            (codec->priv_class && av_opt_find(const_cast<const AVClass **>(&codec->priv_class), t->key, nullptr,
                                              flags, AV_OPT_SEARCH_FAKE_OBJ)))
            av_dict_set(&ret, t->key, t->value, 0);
        else if (t->key[0] == prefix && av_opt_find(&cc, t->key + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
            av_dict_set(&ret, t->key + 1, t->value, 0);
        // Restores the key that was cut above. The paths that leave the switch early have not cut
        // it, so they need no repair.
        if (p)
            *p = ':';
    }
    return ret;
}

// Returns one dictionary per stream, in stream order, as avformat_find_stream_info expects. The
// caller owns the array and each dictionary in it, and has to use the stream count from before the
// probing, which may add streams. nullptr means no streams or no memory.
AVDictionary **setup_find_stream_info_opts(AVFormatContext *s, AVDictionary *codec_opts)
{
    if (!s->nb_streams)
        return nullptr;
    AVDictionary **opts = static_cast<AVDictionary **>(av_mallocz_array(s->nb_streams, sizeof(*opts)));
    if (!opts) {
        av_log(nullptr, AV_LOG_ERROR, "Could not alloc memory for stream options.\n");
        return nullptr;
    }
    for (unsigned i = 0; i < s->nb_streams; i++)
        opts[i] = filter_codec_opts(codec_opts, s->streams[i]->codecpar->codec_id, s, s->streams[i], nullptr);
    return opts;
}

void print_error(const char *filename, int err)
{
    char errbuf[128];
    const char *errbuf_ptr = errbuf;
    // av_strerror fails for codes it has no text for; those are turned back into errno values for
    // the C library.
    if (av_strerror(err, errbuf, sizeof(errbuf)) < 0)
        errbuf_ptr = strerror(AVUNERROR(err));
    av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", filename, errbuf_ptr);
}

// Returns the rotation in degrees. The "rotate" tag comes first, and the display matrix is
// consulted only if the tag gives 0. The matrix angle is counterclockwise, hence the sign change.
double get_rotation(AVStream *st)
{
    AVDictionaryEntry *rotate_tag = av_dict_get(st->metadata, "rotate", nullptr, 0);
    double theta = 0;
    if (rotate_tag && *rotate_tag->value && strcmp(rotate_tag->value, "0")) {
        char *tail = nullptr;
        theta = av_strtod(rotate_tag->value, &tail);
        // A tag with anything after the number is rejected as a whole, so "90deg" counts as 0 and
        // leaves the decision to the display matrix.
        if (*tail)
            theta = 0;
    }
    uint8_t *displaymatrix = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (displaymatrix && !theta)
        theta = -av_display_rotation_get(reinterpret_cast<int32_t *>(displaymatrix));
    if (std::isnan(theta))
        theta = 0;
    // Brings the angle into the range from -0.9 up to 359.1. -90 becomes 270 and 450 becomes 90,
    // while 359.5 becomes -0.5, so that an angle just short of a full turn is treated as almost
    // none.
    theta -= 360 * floor(theta / 360 + 0.9 / 360);
    if (fabs(theta - 90 * round(theta / 90)) > 2)
        av_log(nullptr, AV_LOG_WARNING,
               "Odd rotation angle.\nIf you want to help, upload a sample of this file and contact the developers.\n");
    return theta;
}

/* ------------------------------------------------------------------------
 * Audio output
 */

int audio_output_open(FFPlayer *ffp, int64_t wanted_channel_layout, int wanted_nb_channels,
                      int wanted_sample_rate, AudioParams *audio_hw_params)
{
    StreamState *is = ffp->is;
    SDL_AudioSpec wanted_spec{}, spec{};
    int next_sample_rate_idx = FF_ARRAY_ELEMS(kNextSampleRates) - 1;

    // A layout that is missing or disagrees with the channel count is replaced by the default one
    // for that count. The count is then derived from the layout again, so the two agree from here
    // on.
    if (!wanted_channel_layout || wanted_nb_channels != av_get_channel_layout_nb_channels(wanted_channel_layout)) {
        wanted_channel_layout = av_get_default_channel_layout(wanted_nb_channels);
        wanted_channel_layout &= ~AV_CH_LAYOUT_STEREO_DOWNMIX;
    }
    wanted_nb_channels = av_get_channel_layout_nb_channels(wanted_channel_layout);
    wanted_spec.channels = wanted_nb_channels;
    wanted_spec.freq = wanted_sample_rate;
    if (wanted_spec.freq <= 0 || wanted_spec.channels <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "Invalid sample rate or channel count!\n");
        return -1;
    }
    // Leaves the index at the highest fallback rate strictly below the wanted one, so the refused
    // rate is not tried twice. For 48000 it stops at 44100; for 44100 it stops at the 0 entry and
    // no other rate is tried.
    while (next_sample_rate_idx && kNextSampleRates[next_sample_rate_idx] >= wanted_spec.freq)
        next_sample_rate_idx--;

    wanted_spec.format = AUDIO_S16SYS;
    wanted_spec.silence = 0;
    int per_second = SDL_AoutGetAudioPerSecondCallBacks(ffp->aout);
    if (per_second <= 0)
        per_second = 30;
    // The buffer is the first power of two above the samples needed per callback, but at least
    // 512. At 44100 Hz and 30 callbacks a second, 1470 samples are needed; their log2 is 10 and 2
    // << 10 gives 2048.
    wanted_spec.samples = (uint16_t)FFMAX(512, 2 << av_log2(wanted_spec.freq / per_second));
    wanted_spec.callback = audio_output_callback;
    wanted_spec.pcm_callback = audio_output_pcm_callback;
    wanted_spec.userdata = ffp;

    // Each refusal lowers the channel count; once the counts run out, the rate drops and the
    // original count is tried again. Six channels at 48000 Hz go through 6, 4, 2 and 1, then the
    // same four at 44100 Hz, and then fail.
    while (SDL_AoutOpenAudio(ffp->aout, &wanted_spec, &spec) < 0) {
        if (__atomic_load_n(&is->abort_request, __ATOMIC_ACQUIRE))
            return -1;
        av_log(nullptr, AV_LOG_WARNING, "SDL_OpenAudio (%d channels, %d Hz): %s\n",
               wanted_spec.channels, wanted_spec.freq, "refused");
        wanted_spec.channels = kNextNbChannels[FFMIN(7, wanted_spec.channels)];
        if (!wanted_spec.channels) {
            wanted_spec.freq = kNextSampleRates[next_sample_rate_idx--];
            wanted_spec.channels = wanted_nb_channels;
            if (!wanted_spec.freq) {
                av_log(nullptr, AV_LOG_ERROR, "No more combinations to try, audio open failed\n");
                return -1;
            }
        }
        wanted_channel_layout = av_get_default_channel_layout(wanted_spec.channels);
    }
    // The rest of the setup assumes 16-bit native-endian samples, so another format from the
    // device cannot be used.
    if (spec.format != AUDIO_S16SYS) {
        av_log(nullptr, AV_LOG_ERROR, "SDL advised audio format %d is not supported!\n", spec.format);
        return -1;
    }
    // The device may open with a different channel count than asked for; the layout has to follow
    // it, or the parameters handed back would contradict each other.
    if (spec.channels != wanted_spec.channels) {
        wanted_channel_layout = av_get_default_channel_layout(spec.channels);
        if (!wanted_channel_layout) {
            av_log(nullptr, AV_LOG_ERROR, "SDL advised channel count %d is not supported!\n", spec.channels);
            return -1;
        }
    }

    audio_hw_params->fmt = AV_SAMPLE_FMT_S16;
    audio_hw_params->freq = spec.freq;
    audio_hw_params->channel_layout = wanted_channel_layout;
    audio_hw_params->channels = spec.channels;
    // Bytes of one sample across all channels, 4 for stereo; the next call gives the bytes of one
    // second, 176400 for stereo at 44100 Hz.
    audio_hw_params->frame_size = av_samples_get_buffer_size(nullptr, audio_hw_params->channels, 1, audio_hw_params->fmt, 1);
    audio_hw_params->bytes_per_sec = av_samples_get_buffer_size(nullptr, audio_hw_params->channels,
                                                                audio_hw_params->freq, audio_hw_params->fmt, 1);
    if (audio_hw_params->bytes_per_sec <= 0 || audio_hw_params->frame_size <= 0) {
        av_log(nullptr, AV_LOG_ERROR, "av_samples_get_buffer_size failed\n");
        return -1;
    }
    // The latency is taken as two device buffers. With 8192 bytes at 176400 bytes a second that is
    // about 0.093 s.
    SDL_AoutSetDefaultLatencySeconds(ffp->aout, 2.0 * spec.size / audio_hw_params->bytes_per_sec);
    return (int)spec.size;
}

/* ------------------------------------------------------------------------
 * Components
 */

int component_open(FFPlayer *ffp, int stream_index)
{
    StreamState *is = ffp->is;
    AVFormatContext *ic = is->ic;
    if (stream_index < 0 || stream_index >= (int)ic->nb_streams)
        return -1;

    AVCodecContext *avctx = avcodec_alloc_context3(nullptr);
    if (!avctx)
        return AVERROR(ENOMEM);
    int ret = avcodec_parameters_to_context(avctx, ic->streams[stream_index]->codecpar);
    if (ret < 0) {
        avcodec_free_context(&avctx);
        return ret;
    }
    avctx->pkt_timebase = ic->streams[stream_index]->time_base;
    const AVCodec *codec = avcodec_find_decoder(avctx->codec_id);

    // The index is remembered before the decoder is looked up, so it is recorded even when the
    // open fails further down.
    switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO: is->last_audio_stream = stream_index; break;
    case AVMEDIA_TYPE_SUBTITLE: is->last_subtitle_stream = stream_index; break;
    case AVMEDIA_TYPE_VIDEO: is->last_video_stream = stream_index; break;
    default: break;
    }
    if (!codec) {
        av_log(nullptr, AV_LOG_WARNING, "No codec could be found with id %d\n", avctx->codec_id);
        avcodec_free_context(&avctx);
        return AVERROR(EINVAL);
    }
    avctx->codec_id = codec->id;
    if (ffp->fast)
        avctx->flags2 |= AV_CODEC_FLAG2_FAST;

    AVDictionary *opts = filter_codec_opts(is->codec_opts, avctx->codec_id, ic, ic->streams[stream_index], codec);
    // Automatic threading is only a default; a "threads" entry among the codec options wins.
    if (!av_dict_get(opts, "threads", nullptr, 0))
        av_dict_set(&opts, "threads", "auto", 0);
    // Decoded frames must own their buffers, because the picture queue keeps them after the
    // decoder has moved on to the next one.
    if (avctx->codec_type == AVMEDIA_TYPE_VIDEO || avctx->codec_type == AVMEDIA_TYPE_AUDIO)
        av_dict_set(&opts, "refcounted_frames", "1", 0);
    if ((ret = avcodec_open2(avctx, codec, &opts)) < 0) {
        av_dict_free(&opts);
        avcodec_free_context(&avctx);
        return ret;
    }
    // avcodec_open2 leaves the options it did not recognise in the dictionary. The first of them
    // is logged and does not stop the open.
    AVDictionaryEntry *t = av_dict_get(opts, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (t)
        av_log(nullptr, AV_LOG_ERROR, "Option %s not found.\n", t->key);
    av_dict_free(&opts);

    // A newly opened stream needs packets, so the end-of-file state is cleared, and the discard
    // setting undoes the AVDISCARD_ALL that component_close leaves behind.
    is->eof = 0;
    ic->streams[stream_index]->discard = AVDISCARD_DEFAULT;

    switch (avctx->codec_type) {
    case AVMEDIA_TYPE_AUDIO: {
        int sample_rate = avctx->sample_rate;
        int nb_channels = avctx->channels;
        int64_t channel_layout = (int64_t)avctx->channel_layout;
        // The output is opened before the decoder starts, since the decoder thread needs the
        // target format. No stream index has been published yet, so a failure only has the codec
        // context to free.
        if ((ret = audio_output_open(ffp, channel_layout, nb_channels, sample_rate, &is->audio_tgt)) < 0) {
            avcodec_free_context(&avctx);
            return -1;
        }
        ffp_set_audio_codec_info(ffp, "avcodec", avcodec_get_name(avctx->codec_id));
        is->audio_hw_buf_size = ret;
        is->audio_src = is->audio_tgt;
        is->audio_buf_size = 0;
        is->audio_buf_index = 0;
        // Weight for a running average in which a measurement fades to 1 percent after 20 further
        // ones: exp(log(0.01) / 20) is about 0.794.
        is->audio_diff_avg_coef = exp(log(0.01) / 20);
        is->audio_diff_avg_count = 0;
        // The time held in two device buffers, in seconds: 8192 bytes at 176400 bytes a second
        // give about 0.093.
        is->audio_diff_threshold = 2.0 * is->audio_hw_buf_size / is->audio_tgt.bytes_per_sec;
        /* Stream indices and pointers are read by the other threads
         * (refresh, audio output, API) while a selection changes them. */
        __atomic_store_n(&is->audio_stream, stream_index, __ATOMIC_RELEASE);
        __atomic_store_n(&is->audio_st, ic->streams[stream_index], __ATOMIC_RELEASE);
        decoder_init(&is->auddec, avctx, &is->audioq, is->continue_read_thread);
        if (stream_can_only_generic_seek(ic->iformat)) {
            is->auddec.start_pts = is->audio_st->start_time;
            is->auddec.start_pts_tb = is->audio_st->time_base;
        }
        if ((ret = decoder_start(&is->auddec, audio_decoder_thread, ffp, "ff_audio_dec")) < 0)
            return ret;
        // The device is let run only now, when the queue and the decoder behind its callback are
        // in place.
        SDL_AoutPauseAudio(ffp->aout, 0);
        return 0;
    }
    case AVMEDIA_TYPE_VIDEO: {
        __atomic_store_n(&is->video_stream, stream_index, __ATOMIC_RELEASE);
        /* The audio path looks at it from its own threads (start hold). */
        __atomic_store_n(&is->video_st, ic->streams[stream_index], __ATOMIC_RELEASE);
        if (ffp->async_init_decoder) {
            // stream_open may still be creating the early decoder node on its own thread. It sets
            // this flag when it is done, so node_vdec is not looked at before that.
            while (!__atomic_load_n(&is->stream_open_finished, __ATOMIC_ACQUIRE))
                av_usleep(5000);
            // An early node was made without a codec context; it gets the context now and is
            // configured with it. If that fails, or there is no early node, the branch below drops
            // it and opens a decoder in the ordinary way.
            if (ffp->node_vdec) {
                is->viddec.avctx = avctx;
                ret = ffpipeline_config_video_decoder(ffp->pipeline, ffp);
            }
            if (ret || !ffp->node_vdec) {
                decoder_init(&is->viddec, avctx, &is->videoq, is->continue_read_thread);
                ffpipenode_free_p(&ffp->node_vdec);
                ffp->node_vdec = ffpipeline_open_video_decoder(ffp->pipeline, ffp);
            }
        } else {
            decoder_init(&is->viddec, avctx, &is->videoq, is->continue_read_thread);
            int64_t start = av_gettime_relative();
            /* A reopened video stream (selection) replaces the node that its
             * previous component ran, whose thread has ended. */
            ffpipenode_free_p(&ffp->node_vdec);
            ffp->node_vdec = ffpipeline_open_video_decoder(ffp->pipeline, ffp);
            FFP_STAT_SET(ffp->stat.vdec_open_time_us, av_gettime_relative() - start);
        }
        // Neither path produced a decoder. The context already belongs to viddec and is freed
        // through it, and the published index and pointer are taken back so that other threads do
        // not see a video stream.
        if (!ffp->node_vdec) {
            avcodec_free_context(&is->viddec.avctx);
            __atomic_store_n(&is->video_stream, -1, __ATOMIC_RELEASE);
            __atomic_store_n(&is->video_st, nullptr, __ATOMIC_RELEASE);
            return ret < 0 ? ret : -1;
        }
        /* The frame rate is judged and the skipping set before the decoder
         * thread starts: that thread reads the codec context's settings. */
        if (ffp->max_fps >= 0) {
            if (is->video_st->avg_frame_rate.den && is->video_st->avg_frame_rate.num) {
                double fps = av_q2d(is->video_st->avg_frame_rate);
                // Adding 0.5 before the cast rounds to the nearest whole rate, so 29.97 becomes
                // 30.
                SDL_ProfilerReset(&is->viddec.decode_profiler, (int)(fps + 0.5));
                judge_fps(ffp, is, is->video_st->avg_frame_rate);
            }
            judge_fps(ffp, is, is->video_st->r_frame_rate);
        }
        if (is->is_video_high_fps) {
            // The larger discard level drops more, so FFMAX keeps a stricter setting that the
            // options already made. Skipping non-reference frames costs smoothness but does not
            // damage the pictures decoded after them.
            avctx->skip_frame = FFMAX(avctx->skip_frame, AVDISCARD_NONREF);
            avctx->skip_loop_filter = FFMAX(avctx->skip_loop_filter, AVDISCARD_NONREF);
            avctx->skip_idct = FFMAX(avctx->skip_idct, AVDISCARD_NONREF);
        }
        if ((ret = decoder_start(&is->viddec, video_decoder_thread, ffp, "ff_video_dec")) < 0)
            return ret;
        // Asks for an attached picture, such as cover art, to be queued, now that a decoder can
        // take it.
        is->queue_attachments_req = 1;
        return 0;
    }
    case AVMEDIA_TYPE_SUBTITLE:
        if (!ffp->subtitle) {
            avcodec_free_context(&avctx);
            return 0;
        }
        __atomic_store_n(&is->subtitle_stream, stream_index, __ATOMIC_RELEASE);
        __atomic_store_n(&is->subtitle_st, ic->streams[stream_index], __ATOMIC_RELEASE);
        ffp_set_subtitle_codec_info(ffp, "avcodec", avcodec_get_name(avctx->codec_id));
        decoder_init(&is->subdec, avctx, &is->subtitleq, is->continue_read_thread);
        return decoder_start(&is->subdec, subtitle_decoder_thread, ffp, "ff_subtitle_dec");
    default:
        avcodec_free_context(&avctx);
        return 0;
    }
}

// Stops and frees the component of one stream. The input must still be open, because the media
// type is read from it; an index outside the stream list is ignored.
void component_close(FFPlayer *ffp, int stream_index)
{
    StreamState *is = ffp->is;
    AVFormatContext *ic = is->ic;
    if (stream_index < 0 || stream_index >= (int)ic->nb_streams)
        return;
    AVCodecParameters *codecpar = ic->streams[stream_index]->codecpar;

    switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        // The decoder is stopped first, then the output is closed, and only then do the decoder
        // and the audio buffers go: the output's callback works on the same player state until it
        // is closed.
        decoder_abort(&is->auddec, &is->sampq);
        SDL_AoutCloseAudio(ffp->aout);
        decoder_destroy(&is->auddec);
        ffp_audio_release(is);
        break;
    case AVMEDIA_TYPE_VIDEO:
        decoder_abort(&is->viddec, &is->pictq);
        decoder_destroy(&is->viddec);
        /* The decoder node lives as long as its component. */
        ffpipenode_free_p(&ffp->node_vdec);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        decoder_abort(&is->subdec, &is->subpq);
        decoder_destroy(&is->subdec);
        break;
    default:
        break;
    }

    // Tells the demuxer to drop this stream's packets until component_open enables it again.
    ic->streams[stream_index]->discard = AVDISCARD_ALL;
    // The pointer is cleared before the index, the reverse of the order used when opening. Both go
    // after the decoder has stopped, since its thread uses the stream.
    switch (codecpar->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        __atomic_store_n(&is->audio_st, nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&is->audio_stream, -1, __ATOMIC_RELEASE);
        break;
    case AVMEDIA_TYPE_VIDEO:
        __atomic_store_n(&is->video_st, nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&is->video_stream, -1, __ATOMIC_RELEASE);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        __atomic_store_n(&is->subtitle_st, nullptr, __ATOMIC_RELEASE);
        __atomic_store_n(&is->subtitle_stream, -1, __ATOMIC_RELEASE);
        break;
    default:
        break;
    }
}

/* ------------------------------------------------------------------------
 * Stream open and close
 */

static void stream_free(FFPlayer *ffp, StreamState *is)
{
    ffp_packet_queue_destroy(&is->videoq);
    ffp_packet_queue_destroy(&is->audioq);
    ffp_packet_queue_destroy(&is->subtitleq);
    frame_queue_destroy(&is->pictq);
    frame_queue_destroy(&is->sampq);
    frame_queue_destroy(&is->subpq);
    SDL_DestroyCondP(&is->continue_read_thread);
    SDL_DestroyCondP(&is->audio_accurate_seek_cond);
    SDL_DestroyCondP(&is->video_accurate_seek_cond);
    SDL_DestroyMutexP(&is->play_mutex);
    SDL_DestroyMutexP(&is->accurate_seek_mutex);
    sws_freeContext(is->img_convert_ctx);
    is->img_convert_ctx = nullptr;
    if (is->handle) {
        vyx_soundtouch_destroy(is->handle);
        is->handle = nullptr;
    }
    av_dict_free(&is->format_opts);
    av_dict_free(&is->codec_opts);
    av_dict_free(&is->swr_opts);
    SDL_DestroyCondP(&is->select_cond);
    SDL_DestroyMutexP(&is->select_mutex);
    av_freep(&is->filename);
    av_free(is);
    if (ffp->is == is)
        ffp->is = nullptr;
}

// Ends the playback and frees its state; without an open stream it does nothing. It blocks until
// the read and refresh threads have ended, so neither of them may call it.
void stream_close(FFPlayer *ffp)
{
    StreamState *is = ffp->is;
    if (!is)
        return;
    // The flag comes first and the wake-ups after it, so that a thread that wakes from a queue or
    // from the read condition finds the abort request set.
    __atomic_store_n(&is->abort_request, 1, __ATOMIC_RELEASE);
    ffp_packet_queue_abort(&is->videoq);
    ffp_packet_queue_abort(&is->audioq);
    if (is->continue_read_thread)
        SDL_CondSignal(is->continue_read_thread);
    av_log(nullptr, AV_LOG_DEBUG, "wait for read_tid\n");
    SDL_WaitThread(is->read_tid, nullptr);
    is->read_tid = nullptr;

    /* The refresh thread ends on the abort request; it is joined before the
     * decoders and the input go, so that no refresh step in progress can
     * read a stream or queue being torn down. */
    av_log(nullptr, AV_LOG_DEBUG, "wait for video_refresh_tid\n");
    SDL_WaitThread(is->video_refresh_tid, nullptr);
    is->video_refresh_tid = nullptr;

    if (is->audio_stream >= 0)
        component_close(ffp, is->audio_stream);
    if (is->video_stream >= 0)
        component_close(ffp, is->video_stream);
    if (is->subtitle_stream >= 0)
        component_close(ffp, is->subtitle_stream);
    /* An early node whose video component never opened. */
    ffpipenode_free_p(&ffp->node_vdec);

    // The input is closed after the components, because component_close looks the streams up in
    // it, and after the read thread, which reads from it.
    avformat_close_input(&is->ic);
    /* The video decoder thread is joined: its snapshot request goes. */
    ffp_frame_at_time_free(ffp);

    stream_free(ffp, is);
}

// Creates the state and starts its threads, and returns before the input is open. On failure it
// frees what it has built and returns nullptr. ffp->is must be set before the first thread starts,
// because the threads receive only the player.
StreamState *stream_open(FFPlayer *ffp, const char *filename, const AVInputFormat *iformat)
{
    StreamState *is = static_cast<StreamState *>(av_mallocz(sizeof(StreamState)));
    if (!is)
        return nullptr;
    is->filename = av_strdup(filename);
    if (!is->filename) {
        av_free(is);
        return nullptr;
    }
    is->iformat = iformat;
    /* Called under the player mutex (prepare): the read thread's copies. */
    if (av_dict_copy(&is->format_opts, ffp->format_opts, 0) < 0 ||
        av_dict_copy(&is->codec_opts, ffp->codec_opts, 0) < 0 ||
        av_dict_copy(&is->swr_opts, ffp->swr_opts, 0) < 0) {
        stream_free(ffp, is);
        return nullptr;
    }
    is->select_mutex = SDL_CreateMutex();
    is->select_cond = SDL_CreateCond();
    if (!is->select_mutex || !is->select_cond) {
        stream_free(ffp, is);
        return nullptr;
    }
    // 0 is a valid stream index, so the zeroed memory would claim that stream 0 is selected; -1
    // stands for none.
    is->video_stream = is->audio_stream = is->subtitle_stream = -1;
    is->last_video_stream = is->last_audio_stream = is->last_subtitle_stream = -1;

    if (ffp->soundtouch_enable)
        is->handle = vyx_soundtouch_create();

    // Each frame queue is tied to the packet queue that feeds it. The last argument makes the
    // picture and sample queues keep the frame shown last, which a redisplay needs. The chain
    // stops at the first failure.
    bool ok = frame_queue_init(&is->pictq, &is->videoq, ffp->pictq_size, 1) >= 0 &&
              frame_queue_init(&is->subpq, &is->subtitleq, SUBPICTURE_QUEUE_SIZE, 0) >= 0 &&
              frame_queue_init(&is->sampq, &is->audioq, SAMPLE_QUEUE_SIZE, 1) >= 0 &&
              ffp_packet_queue_init(&is->videoq) >= 0 && ffp_packet_queue_init(&is->audioq) >= 0 &&
              ffp_packet_queue_init(&is->subtitleq) >= 0;
    if (ok)
        is->continue_read_thread = SDL_CreateCond();
    if (!ok || !is->continue_read_thread) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateCond(): %s\n", "out of memory");
        stream_free(ffp, is);
        return nullptr;
    }
    is->video_accurate_seek_cond = SDL_CreateCond();
    is->audio_accurate_seek_cond = SDL_CreateCond();
    // Missing conditions are not fatal: playback goes on with accurate seeking switched off for
    // this player.
    if (!is->video_accurate_seek_cond || !is->audio_accurate_seek_cond) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateCond(): %s\n", "out of memory");
        ffp->enable_accurate_seek = 0;
    }

    // The video and audio clocks are given the serial of their packet queue to be compared with.
    // The external clock has no queue and is given its own serial.
    clock_init(&is->vidclk, &is->videoq.serial);
    clock_init(&is->audclk, &is->audioq.serial);
    clock_init(&is->extclk, &is->extclk.serial);
    is->audio_clock_serial = -1;
    is->stretch_serial = -1;
    is->audio_buf_rate = 1.0;

    if (ffp->startup_volume < 0)
        av_log(ffp, AV_LOG_WARNING, "-volume=%d < 0, setting to 0\n", ffp->startup_volume);
    if (ffp->startup_volume > 100)
        av_log(ffp, AV_LOG_WARNING, "-volume=%d > 100, setting to 100\n", ffp->startup_volume);
    /* The option keeps its 0..100 value: the next prepare scales it again. */
    int startup_volume = av_clip(ffp->startup_volume, 0, 100);
    // Scales 0..100 to the mixer's range; with a maximum of 128, a volume of 50 becomes 64.
    is->audio_volume = av_clip(SDL_MIX_MAXVOLUME * startup_volume / 100, 0, SDL_MIX_MAXVOLUME);
    is->muted = 0;
    is->av_sync_type = ffp->av_sync_type;

    is->play_mutex = SDL_CreateMutex();
    is->accurate_seek_mutex = SDL_CreateMutex();
    if (!is->play_mutex || !is->accurate_seek_mutex) {
        stream_free(ffp, is);
        return nullptr;
    }
    ffp->is = is;
    // Without start_on_prepared the playback begins with a pause request, which has to stand
    // before the threads run.
    is->pause_req = !ffp->start_on_prepared;

    /* No show mode until the read thread has opened the streams. */
    is->show_mode = -1;
    is->last_shown_serial = -1;
    is->video_refresh_tid = SDL_CreateThreadEx(&is->_video_refresh_tid, video_refresh_thread, ffp, "ff_vout");
    if (!is->video_refresh_tid) {
        ffp->is = nullptr;
        stream_free(ffp, is);
        return nullptr;
    }

    // Reset before the read thread exists, because component_open waits on this flag when decoders
    // are set up asynchronously.
    __atomic_store_n(&is->stream_open_finished, 0, __ATOMIC_RELEASE);
    is->read_tid = SDL_CreateThreadEx(&is->_read_tid, read_thread, ffp, "ff_read");
    if (!is->read_tid) {
        av_log(nullptr, AV_LOG_FATAL, "SDL_CreateThread(): %s\n", "out of resources");
        __atomic_store_n(&is->stream_open_finished, 1, __ATOMIC_RELEASE);
        // The refresh thread is already running on this state, so it is told to stop and joined
        // before the memory goes.
        __atomic_store_n(&is->abort_request, 1, __ATOMIC_RELEASE);
        SDL_WaitThread(is->video_refresh_tid, nullptr);
        is->video_refresh_tid = nullptr;
        stream_free(ffp, is);
        return nullptr;
    }

    // The early node is made only if the host has named both a MIME type and a default codec and
    // at least one kind of hardware decoding is enabled.
    if (ffp->async_init_decoder && !ffp->video_disable && ffp->video_mime_type && *ffp->video_mime_type &&
        ffp->mediacodec_default_name && *ffp->mediacodec_default_name &&
        (ffp->mediacodec_all_videos || ffp->mediacodec_avc || ffp->mediacodec_hevc || ffp->mediacodec_mpeg2)) {
        // The codec context is not known yet; component_open puts it in once the stream has been
        // opened.
        decoder_init(&is->viddec, nullptr, &is->videoq, is->continue_read_thread);
        ffp->node_vdec = ffpipeline_init_video_decoder(ffp->pipeline, ffp);
    }
    // Set whether or not an early node was made; otherwise component_open would wait for it
    // without end.
    __atomic_store_n(&is->stream_open_finished, 1, __ATOMIC_RELEASE);
    return is;
}

/* ------------------------------------------------------------------------
 * The stream layer the engine object calls.
 */

static StreamState *layer_open(FFPlayer *ffp, const char *filename, const AVInputFormat *iformat)
{
    return stream_open(ffp, filename, iformat);
}

// The state argument is not needed: stream_close takes the state from the player.
static void layer_close(FFPlayer *ffp, StreamState *)
{
    stream_close(ffp);
}

// Only raises the flag. It wakes and joins nothing, so stream_close still has to follow.
static void layer_abort(StreamState *is)
{
    __atomic_store_n(&is->abort_request, 1, __ATOMIC_RELEASE);
}

static void layer_set_pause(FFPlayer *ffp, StreamState *, int pause_on)
{
    set_pause_request(ffp, pause_on);
}

static int layer_is_paused(StreamState *is)
{
    return is->paused;
}

static void layer_toggle_buffering(FFPlayer *ffp, StreamState *, int on)
{
    ffp_toggle_buffering(ffp, on);
}

// The position is an absolute time in microseconds, hence no relative part and no byte seek.
static void layer_seek(FFPlayer *, StreamState *is, int64_t pos_us)
{
    stream_seek(is, pos_us, 0, 0);
}

static double layer_master_clock(StreamState *is)
{
    return ffp_get_master_clock(is);
}

static int64_t layer_seek_pos(StreamState *is)
{
    return __atomic_load_n(&is->seek_pos, __ATOMIC_ACQUIRE);
}

static AVFormatContext *layer_input(StreamState *is)
{
    return __atomic_load_n(&is->ic, __ATOMIC_ACQUIRE);
}

// The value is stored before the request flag, both with release order, so a thread that sees the
// request also sees the new value.
static void layer_set_play_cache(StreamState *is, int ms)
{
    __atomic_store_n(&is->play_cache_ms, ms, __ATOMIC_RELEASE);
    __atomic_store_n(&is->play_cache_req, 1, __ATOMIC_RELEASE);
}

// The refresh thread honours this flag while paused too, and shows the last picture again.
static void layer_set_force_refresh(StreamState *is)
{
    __atomic_store_n(&is->force_refresh, 1, __ATOMIC_RELEASE);
}

// Clears both requests and wakes both sides. Doing this under the mutex means that a side about to
// wait either sees the cleared request or is already waiting when the signal comes. Without the
// conditions there is no wait to cancel.
static void layer_cancel_accurate_seek(StreamState *is)
{
    if (!is->accurate_seek_mutex || !is->audio_accurate_seek_cond || !is->video_accurate_seek_cond)
        return;
    SDL_LockMutex(is->accurate_seek_mutex);
    __atomic_store_n(&is->audio_accurate_seek_req, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&is->video_accurate_seek_req, 0, __ATOMIC_RELEASE);
    SDL_CondSignal(is->audio_accurate_seek_cond);
    SDL_CondSignal(is->video_accurate_seek_cond);
    SDL_UnlockMutex(is->accurate_seek_mutex);
}

// The entries are matched by position, so their order has to follow the members of FFStreamLayer.
static const FFStreamLayer kStreamLayer = {
    layer_open,
    layer_close,
    layer_abort,
    layer_set_pause,
    layer_is_paused,
    layer_toggle_buffering,
    layer_seek,
    layer_master_clock,
    layer_seek_pos,
    layer_input,
    layer_set_play_cache,
    layer_set_force_refresh,
    layer_cancel_accurate_seek,
    component_open,
    component_close,
};

// The table is static and shared; callers must not free it.
const FFStreamLayer *ffp_default_stream_layer(void)
{
    return &kStreamLayer;
}

}  // extern "C"
