/*
 * Media metadata: a lockable tree of key/value text dictionaries, one node
 * for the opened input and one child per stream. Integers are stored as
 * their decimal text. Functions ending in _l expect the caller to hold the
 * object's lock.
 */
#ifndef MORVU_PLAYER_VYXMETA_H
#define MORVU_PLAYER_VYXMETA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVFormatContext;
struct AVDictionary;
struct SDL_mutex;

typedef struct MediaMeta {
    struct SDL_mutex *mutex;
    struct AVDictionary *dict;
    struct MediaMeta **children;
    int children_count;
    int children_capacity;
} MediaMeta;

#define VYXMETA_INITIAL_CHILDREN 13

MediaMeta *vyxmeta_create(void);
void vyxmeta_reset(MediaMeta *meta);
void vyxmeta_destroy(MediaMeta *meta);
void vyxmeta_destroy_p(MediaMeta **meta);

int vyxmeta_lock(MediaMeta *meta);
int vyxmeta_unlock(MediaMeta *meta);

/* Takes ownership of the child; returns the child, or null (nothing
 * appended, the child still the caller's) for a null argument or when
 * the array cannot grow. */
MediaMeta *vyxmeta_append_child_l(MediaMeta *meta, MediaMeta *child);
void vyxmeta_set_int64_l(MediaMeta *meta, const char *name, int64_t value);
void vyxmeta_set_string_l(MediaMeta *meta, const char *name, const char *value);
void vyxmeta_set_avformat_context_l(MediaMeta *meta, struct AVFormatContext *ic);

const char *vyxmeta_get_string_l(MediaMeta *meta, const char *name);
int64_t vyxmeta_get_int64_l(MediaMeta *meta, const char *name, int64_t default_value);
size_t vyxmeta_get_children_count_l(MediaMeta *meta);
MediaMeta *vyxmeta_get_child_l(MediaMeta *meta, size_t index);

/* Keys of the input node and of the stream nodes. */
#define VYXM_KEY_FORMAT             "format"
#define VYXM_KEY_DURATION_US        "duration_us"
#define VYXM_KEY_START_US           "start_us"
#define VYXM_KEY_BITRATE            "bitrate"
#define VYXM_KEY_VIDEO_STREAM       "video"
#define VYXM_KEY_AUDIO_STREAM       "audio"
#define VYXM_KEY_TIMEDTEXT_STREAM   "timedtext"

#define VYXM_KEY_TYPE               "type"
#define VYXM_VAL_TYPE__VIDEO        "video"
#define VYXM_VAL_TYPE__AUDIO        "audio"
#define VYXM_VAL_TYPE__TIMEDTEXT    "timedtext"
#define VYXM_VAL_TYPE__UNKNOWN      "unknown"
#define VYXM_KEY_LANGUAGE           "language"
#define VYXM_KEY_CODEC_NAME         "codec_name"
#define VYXM_KEY_CODEC_PROFILE      "codec_profile"
#define VYXM_KEY_CODEC_LEVEL        "codec_level"
#define VYXM_KEY_CODEC_LONG_NAME    "codec_long_name"
#define VYXM_KEY_CODEC_PIXEL_FORMAT "codec_pixel_format"
#define VYXM_KEY_CODEC_PROFILE_ID   "codec_profile_id"
#define VYXM_KEY_WIDTH              "width"
#define VYXM_KEY_HEIGHT             "height"
#define VYXM_KEY_FPS_NUM            "fps_num"
#define VYXM_KEY_FPS_DEN            "fps_den"
#define VYXM_KEY_TBR_NUM            "tbr_num"
#define VYXM_KEY_TBR_DEN            "tbr_den"
#define VYXM_KEY_SAR_NUM            "sar_num"
#define VYXM_KEY_SAR_DEN            "sar_den"
#define VYXM_KEY_SAMPLE_RATE        "sample_rate"
#define VYXM_KEY_CHANNEL_LAYOUT     "channel_layout"

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_VYXMETA_H */
