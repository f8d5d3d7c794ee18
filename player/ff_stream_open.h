/*
 * Stream open and close: the StreamState of one playback with its queues,
 * clocks, locks and the two long-lived threads ("ff_vout", "ff_read");
 * component (decoder) open and close; the audio output open with its
 * fallback over channel counts and sample rates.
 */
#ifndef MORVU_PLAYER_FF_STREAM_OPEN_H
#define MORVU_PLAYER_FF_STREAM_OPEN_H

#include "player/ff_ffplay_def.h"

#ifdef __cplusplus
extern "C" {
#endif

StreamState *stream_open(FFPlayer *ffp, const char *filename, const AVInputFormat *iformat);
void stream_close(FFPlayer *ffp);
int component_open(FFPlayer *ffp, int stream_index);
void component_close(FFPlayer *ffp, int stream_index);
int audio_output_open(FFPlayer *opaque, int64_t wanted_channel_layout, int wanted_nb_channels,
                      int wanted_sample_rate, AudioParams *audio_hw_params);
int stream_read_interrupt(void *opaque);
int stream_is_realtime(AVFormatContext *s);
int stream_has_enough_packets(AVStream *st, int stream_id, PacketQueue *queue, int min_frames);

AVDictionary *filter_codec_opts(AVDictionary *opts, enum AVCodecID codec_id, AVFormatContext *s,
                                AVStream *st, const AVCodec *codec);
AVDictionary **setup_find_stream_info_opts(AVFormatContext *s, AVDictionary *codec_opts);
void print_error(const char *filename, int err);
double get_rotation(AVStream *st);

/* The read thread (SDL_ThreadFunction on the FFPlayer). */
int read_thread(void *arg);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_STREAM_OPEN_H */
