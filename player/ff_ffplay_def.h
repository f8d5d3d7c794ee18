/*
 * The playback engine object behind each player handle.
 */
#ifndef MORVU_PLAYER_FF_FFPLAY_DEF_H
#define MORVU_PLAYER_FF_FFPLAY_DEF_H

#include <stdint.h>

#include "player/ff_ffmsg_queue.h"
#include "player/ff_ffpipeline.h"
#include "player/sdl/sdl_aout.h"
#include "player/sdl/sdl_mutex.h"
#include "player/sdl/sdl_timer.h"
#include "player/sdl/sdl_vout.h"
#include "player/vyxmeta.h"

#ifdef __cplusplus
extern "C" {
#endif

struct AVClass;
struct AVDictionary;
struct AVApplicationContext;
struct StreamState;

/* Statistics filled by the engine's threads and hooks. */
typedef struct FFTrackCacheStatistic {
    int64_t duration;
    int64_t bytes;
    int64_t packets;
} FFTrackCacheStatistic;

typedef struct FFStatistic {
    int64_t vdec_type;
    float vfps;
    float vdps;
    float adps;
    float avdelay;
    float avdiff;
    int64_t bit_rate;
    FFTrackCacheStatistic video_cache;
    FFTrackCacheStatistic audio_cache;
    int64_t buf_backwards;
    int64_t buf_forwards;
    int64_t buf_capacity;
    SDL_SpeedSampler2 tcp_read_sampler;
    int64_t latest_seek_load_duration;
    int64_t byte_count;
    int64_t cache_physical_pos;
    int64_t cache_file_forwards;
    int64_t cache_file_pos;
    int64_t cache_count_bytes;
    int64_t logical_file_size;
    int drop_frame_count;
    int decode_frame_count;
    float drop_frame_rate;
    /* the last SRT connection statistics, in the order of the properties
     * 21011, 21012, 21018, 21013, 21014, 21015, 21016, 21017 */
    int64_t srt_loss_ratio;        /* ratio x 10000 */
    int64_t srt_rtt_ms;
    int64_t srt_msg_time_stamp;
    int64_t srt_pkt_recv_total;
    int64_t srt_pkt_recv_loss_total;
    int64_t srt_pkt_recv_drop_total;
    int64_t srt_byte_recv_total;
    int64_t srt_recv_rate_kbps;    /* rate x 1000 */
    int64_t vdec_open_time_us;
    int32_t gop_duration_ms;
    int32_t gop_packets;
    int32_t gop_bitrate_kbps;
    int64_t read_loop_count;
    int64_t demux_read_count;
    int64_t video_packets_read;
    int64_t video_bytes_read;
    int64_t video_packets_discarded;
    int64_t video_bytes_discarded;
    int64_t audio_packets_read;
    int64_t audio_bytes_read;
    int64_t audio_packets_dropped;
    int64_t audio_bytes_dropped;
    int64_t eagain_count;
    int64_t display_gap_200ms;
    int64_t display_gap_600ms;
    int64_t last_display_tick_ms;
} FFStatistic;

#define FFP_TCP_READ_SAMPLE_RANGE 2000

/* Buffering control: when reading ahead stops and buffering ends. */
typedef struct FFDemuxCacheControl {
    int min_frames;
    int max_buffer_size;
    int high_water_mark_in_bytes;
    int first_high_water_mark_in_ms;
    int next_high_water_mark_in_ms;
    int last_high_water_mark_in_ms;
    int current_high_water_mark_in_ms;
    int chase_stop_cache_duration;
    int buffering_check_per_ms;
    int end_buffering_cache;
    int srt_probesize;
    int min_cache_duration;
    int max_cache_duration;
    int min_min_frames;
} FFDemuxCacheControl;

#define DEFAULT_HIGH_WATER_MARK_IN_BYTES (256 * 1024)

typedef struct FFPlayer {
    const struct AVClass *av_class;

    struct StreamState *is;

    struct AVDictionary *format_opts;
    struct AVDictionary *codec_opts;
    struct AVDictionary *sws_dict;
    struct AVDictionary *player_opts;
    struct AVDictionary *swr_opts;

    char *input_filename;
    int audio_disable;
    int video_disable;
    int display_disable;
    int nosound;
    int play_flag;
    int delay_ms;
    int64_t utc_offset_ms;
    double latency_target;
    double first_sender_time;
    int latency_probe_reset;
    int multiplay;
    int latency_over_count;
    uint8_t is_live;
    int audio_cache_ms;
    int av_sync_type;
    int64_t start_time;
    int64_t duration;
    int fast;
    int genpts;
    int lowres;
    int decoder_reorder_pts;
    int loop;
    int framedrop;
    int64_t seek_at_start;
    int subtitle;
    int infinite_buffer;
    int rdftspeed;
    int find_stream_info;
    int64_t audio_callback_time;

    SDL_Aout *aout;
    SDL_Vout *vout;
    FFPipeline *pipeline;
    FFPipenode *node_vdec;

    char *video_codec_info;
    char *audio_codec_info;
    char *subtitle_codec_info;
    char *stream_url;

    uint32_t overlay_format;
    int prepared;
    int auto_resume;
    int error;
    int start_on_prepared;
    int first_video_frame_rendered;
    int first_audio_frame_rendered;
    int sync_av_start;

    MessageQueue msg_queue;

    int64_t playable_duration_ms;
    int packet_buffering;
    int pictq_size;
    int max_fps;
    int startup_volume;

    int videotoolbox;
    int vtb_max_frame_width;
    int vtb_async;
    int vtb_wait_async;
    int vtb_handle_resolution_change;

    int mediacodec_all_videos;
    int mediacodec_avc;
    int mediacodec_hevc;
    int mediacodec_mpeg2;
    int mediacodec_mpeg4;
    int mediacodec_handle_resolution_change;
    int mediacodec_auto_rotate;

    int opensles;
    int soundtouch_enable;

    char *iformat_name;
    int no_time_adjust;
    double preset_5_1_center_mix_level;

    MediaMeta *meta;

    SDL_SpeedSampler vfps_sampler;
    SDL_SpeedSampler vdps_sampler;
    SDL_SpeedSampler adps_sampler;

    SDL_mutex *vf_mutex;
    SDL_mutex *af_mutex;

    float pf_playback_rate;
    int pf_playback_rate_changed;
    float pf_playback_volume;
    int pf_playback_volume_changed;

    void *inject_opaque;
    void *vyxio_inject_opaque;
    FFStatistic stat;
    int srt_timestamp;
    FFDemuxCacheControl dcc;

    struct AVApplicationContext *app_ctx;

    int enable_accurate_seek;
    int accurate_seek_timeout;
    int mediacodec_sync;
    int skip_calc_frame_rate;
    int get_frame_mode;
    void *get_img_info;
    int async_init_decoder;
    char *video_mime_type;
    char *mediacodec_default_name;
    int vyxmeta_delay_init;
    int render_wait_start;

    /* Hook contexts replaced while an input was open: the open input may
     * still call through them, so they live until the stream is closed. */
    struct AVApplicationContext **retired_app_ctx;
    int nb_retired_app_ctx;
} FFPlayer;

#define fftime_to_milliseconds(ts) (av_rescale(ts, 1000, AV_TIME_BASE))
#define milliseconds_to_fftime(ms) (av_rescale(ms, AV_TIME_BASE, 1000))

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_FFPLAY_DEF_H */
