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
#include "player/sdl/sdl_thread.h"

#ifdef __cplusplus
extern "C" {
#endif
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif

struct AVClass;
struct AVDictionary;
struct AVApplicationContext;

#define FRAME_QUEUE_SIZE 16
#define VIDEO_PICTURE_QUEUE_SIZE_MIN 3
#define VIDEO_PICTURE_QUEUE_SIZE_MAX 16
#define VIDEO_PICTURE_QUEUE_SIZE_DEFAULT VIDEO_PICTURE_QUEUE_SIZE_MIN
#define SUBPICTURE_QUEUE_SIZE 16
#define SAMPLE_QUEUE_SIZE 9
#define MIN_PKT_DURATION 15

/* One queued packet. */
typedef struct MyAVPacketList {
    AVPacket pkt;
    struct MyAVPacketList *next;
    int serial;
} MyAVPacketList;

/* Demultiplexed packets of one stream, from the read thread to a decoder. */
typedef struct PacketQueue {
    MyAVPacketList *first_pkt, *last_pkt;
    int nb_packets;
    int size;
    int64_t duration;
    int abort_request;
    int serial;
    SDL_mutex *mutex;
    SDL_cond *cond;
    MyAVPacketList *recycle_pkt;
    int recycle_count;
    int alloc_count;
    int is_buffer_indicator;
} PacketQueue;

/* One decoded picture, audio frame or subtitle. */
typedef struct Frame {
    AVFrame *frame;
    AVSubtitle sub;
    int serial;
    double pts;
    double duration;
    int64_t pos;
    SDL_VoutOverlay *bmp;
    int allocated;
    int width;
    int height;
    int format;
    AVRational sar;
    int uploaded;
} Frame;

/* A ring of decoded items bound to one packet queue. */
typedef struct FrameQueue {
    Frame queue[FRAME_QUEUE_SIZE];
    int rindex;
    int windex;
    int size;
    int max_size;
    int keep_last;
    int rindex_shown;
    SDL_mutex *mutex;
    SDL_cond *cond;
    PacketQueue *pktq;
} FrameQueue;

enum {
    AV_SYNC_AUDIO_MASTER,
    AV_SYNC_VIDEO_MASTER,
    AV_SYNC_EXTERNAL_CLOCK,
};

/* A presentation clock tied to a packet queue's serial. */
typedef struct Clock {
    double pts;
    double pts_drift;
    double last_updated;
    double speed;
    int serial;
    int paused;
    int *queue_serial;
} Clock;

/* A decoding context bound to a packet queue. */
typedef struct Decoder {
    AVPacket pkt;
    AVPacket pkt_temp;
    PacketQueue *queue;
    AVCodecContext *avctx;
    int pkt_serial;
    int finished;
    int packet_pending;
    SDL_cond *empty_queue_cond;
    int64_t start_pts;
    AVRational start_pts_tb;
    int64_t next_pts;
    AVRational next_pts_tb;
    SDL_Thread *decoder_tid;
    SDL_Thread _decoder_tid;
    SDL_Profiler decode_profiler;
    uint64_t first_frame_decoded_time;
    int first_frame_decoded;
} Decoder;

typedef struct AudioParams {
    int freq;
    int channels;
    int64_t channel_layout;
    enum AVSampleFormat fmt;
    int frame_size;
    int bytes_per_sec;
} AudioParams;

/* The state of one open stream. */
typedef struct StreamState {
    SDL_Thread *read_tid;
    SDL_Thread _read_tid;
    SDL_Thread *video_refresh_tid;
    SDL_Thread _video_refresh_tid;

    const AVInputFormat *iformat;
    AVFormatContext *ic;
    char *filename;
    int realtime;
    int eof;
    double max_frame_duration;

    int abort_request;
    int force_refresh;
    int paused;
    int queue_attachments_req;
    /* Seek requests not yet carried out (a later one replaces the target
     * of those still pending, each is answered by a completion); changed
     * with seek_pos, seek_rel and seek_flags under play_mutex, read
     * atomically elsewhere. */
    int seek_req;
    int seek_flags;
    int step;
    int pause_req;
    int buffering_on;
    int seek_buffering;
    int stream_open_finished;

    int64_t seek_pos;
    int64_t seek_rel;
    int latest_video_seek_load_serial;
    int latest_audio_seek_load_serial;
    int64_t latest_seek_load_start_at;

    Clock audclk;
    Clock vidclk;
    Clock extclk;
    int av_sync_type;

    FrameQueue pictq;
    FrameQueue subpq;
    FrameQueue sampq;
    PacketQueue audioq;
    PacketQueue videoq;
    PacketQueue subtitleq;
    PacketQueue *buffer_indicator_queue;

    Decoder auddec;
    Decoder viddec;
    Decoder subdec;

    int audio_stream;
    AVStream *audio_st;
    int video_stream;
    AVStream *video_st;
    int subtitle_stream;
    AVStream *subtitle_st;
    int last_video_stream;
    int last_audio_stream;
    int last_subtitle_stream;

    void *handle;                 /* SoundTouch, when "soundtouch" is set */
    double audio_clock;
    int audio_clock_serial;
    double audio_diff_cum;
    double audio_diff_avg_coef;
    double audio_diff_threshold;
    int audio_diff_avg_count;
    int audio_hw_buf_size;
    uint8_t *audio_buf;
    unsigned int audio_buf_size;
    int audio_buf_index;
    uint8_t *audio_buf1;
    unsigned int audio_buf1_size;
    int audio_write_buf_size;
    int audio_volume;
    int muted;
    AudioParams audio_src;
    AudioParams audio_tgt;
    struct SwrContext *swr_ctx;

    double frame_timer;
    int frame_drops_early;
    int continuous_frame_drops_early;
    int is_video_high_fps;
    struct SwsContext *img_convert_ctx;
    int show_mode;

    int audio_accurate_seek_req;
    int video_accurate_seek_req;
    int drop_aframe_count;
    int drop_vframe_count;
    int64_t accurate_seek_start_time;
    volatile int64_t accurate_seek_vframe_pts;
    volatile int64_t accurate_seek_aframe_pts;
    SDL_mutex *accurate_seek_mutex;
    SDL_cond *video_accurate_seek_cond;
    SDL_cond *audio_accurate_seek_cond;

    SDL_cond *continue_read_thread;
    SDL_mutex *play_mutex;

    int play_cache_req;
    int play_cache_ms;

    /* Time-stretched audio (SoundTouch) handed to the output. */
    uint8_t *audio_new_buf;
    unsigned int audio_new_buf_size;
    /* What the processor holds (audio thread only): frames put in and the
     * frames taken out measured in input frames (each output frame stands
     * for `rate` input frames), since it last started afresh; the serial of
     * the audio in it, -1 when it holds none. */
    int64_t stretch_frames_in;
    double stretch_frames_out;
    int stretch_serial;
    /* The current output buffer (audio thread only): seconds of source
     * audio that the processor still held after it was made (its end lies
     * that long before audio_clock), the rate its bytes play at, and whether
     * they are stretched (each second of them is audio_buf_rate seconds of
     * source; otherwise one second, whatever rate the output plays). */
    double audio_buf_held;
    double audio_buf_rate;
    int audio_buf_stretched;
    /* The playback rate last handed to the audio output, 0 before any
     * (audio thread). */
    float audio_output_rate;
    /* When the last decoded byte handed to the output will have been heard
     * (av_gettime_relative microseconds, 0 before any): written by the audio
     * callback, read by the read thread (atomic). */
    int64_t audio_heard_end_us;

    /* Pictures the refresh step dropped as late (refresh thread only). */
    int frame_drops_late;
    /* Serial of the last picture shown, -1 before any (refresh thread). */
    int last_shown_serial;

    /* The read thread's own option dictionaries: copies of the player's
     * format, codec and resampler options taken under the player mutex when
     * the stream opens. The read thread (and the decoders it starts) use
     * and change only these (the input open consumes the format options);
     * the API keeps writing the player's. */
    struct AVDictionary *format_opts;
    struct AVDictionary *codec_opts;
    struct AVDictionary *swr_opts;

    /* Stream selection (ffp_set_stream_selected) is a request that the read
     * thread carries out between two reads, so that no component opens or
     * closes under its feet. select_mutex guards the fields below; the
     * caller waits on select_cond for the answer. select_state: 0 before
     * the read loop takes requests, 1 while it does, 2 once it has ended
     * (then the caller carries the request out itself). */
    SDL_mutex *select_mutex;
    SDL_cond *select_cond;
    int select_state;
    int select_index;
    int select_on;
    int select_result;
    int64_t select_asked;   /* serial of the last request made */
    int64_t select_done;    /* serial of the last request carried out */
} StreamState;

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

/* Locks of the engine object and its stream, and what each guards:
 * - the player mutex (VezArazaPlayer.mutex) is held by every API call and
 *   by the message thread's requests: the option dictionaries of the
 *   player, the option fields and the other control fields;
 * - StreamState.play_mutex: the pause state (pause request, paused, step,
 *   buffering) and the seek request (target, relative, flags and the count
 *   of requests, changed together by stream_seek and the read thread);
 * - StreamState.select_mutex: the stream selection request;
 * - each packet and frame queue's mutex, the message queue's mutex, the
 *   accurate-seek mutex, the metadata mutex and stat_mutex: their own data.
 * Fields that several threads touch without one of these are atomics:
 * nosound (mute), auto_resume, loop, inject_opaque, the play-cache request,
 * the seek position and request count (read without the lock), the frame
 * timer, the abort request and the flags so marked at their use.
 * Lock order: player mutex, then play mutex or select mutex, then a queue's
 * mutex or the message queue's mutex. The read thread never takes the
 * player mutex. */
typedef struct FFPlayer {
    const struct AVClass *av_class;

    StreamState *is;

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
    /* The data source came from a private address: logs show only the
     * scheme and length of its URL. Set with the data source (under the
     * player mutex), read by prepare and by the read thread it starts. */
    int stream_url_private;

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
    /* The frame-at-time request (FrameAtTimeRequest), guarded by
     * frame_at_time_mutex (ff_frame_at_time.h). */
    void *get_img_info;
    SDL_mutex *frame_at_time_mutex;
    int async_init_decoder;
    char *video_mime_type;
    char *mediacodec_default_name;
    int vyxmeta_delay_init;
    int render_wait_start;

    /* Hook contexts replaced while an input was open: the open input may
     * still call through them, so they live until the stream is closed. */
    struct AVApplicationContext **retired_app_ctx;
    int nb_retired_app_ctx;

    /* Guards the traffic speed sampler (hook thread against API reads) and
     * the codec information texts (read thread against API reads). */
    SDL_mutex *stat_mutex;
} FFPlayer;

#define fftime_to_milliseconds(ts) (av_rescale(ts, 1000, AV_TIME_BASE))
#define milliseconds_to_fftime(ms) (av_rescale(ms, AV_TIME_BASE, 1000))

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_FFPLAY_DEF_H */
