/*
 * Builds a tree of metadata for an opened media input, in which each node owns a dictionary, a
 * mutex and a growing array of child nodes. vyxmeta_set_avformat_context_l writes the container's
 * values into the given node and adds a child for each stream that has codec parameters. Numbers
 * are kept as decimal text in the same dictionary as strings and parsed again when read. Functions
 * ending in _l take no lock, so callers sharing a node between threads bracket them with
 * vyxmeta_lock and vyxmeta_unlock. Destroying a node frees everything below it.
 */
#include "player/vyxmeta.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

#include "player/sdl/sdl_mutex.h"

extern "C" {

MediaMeta *vyxmeta_create(void)
{
    // Zeroed memory is a valid empty node: the dictionary is created by the first set and the
    // child array by the first append.
    MediaMeta *meta = static_cast<MediaMeta *>(calloc(1, sizeof(MediaMeta)));
    if (!meta)
        return nullptr;
    meta->mutex = SDL_CreateMutex();
    if (!meta->mutex) {
        free(meta);
        return nullptr;
    }
    return meta;
}

// Empties the dictionary only; the children and the mutex stay, so the node can be filled again.
void vyxmeta_reset(MediaMeta *meta)
{
    if (meta && meta->dict)
        av_dict_free(&meta->dict);
}

void vyxmeta_destroy(MediaMeta *meta)
{
    if (!meta)
        return;
    if (meta->dict)
        av_dict_free(&meta->dict);
    if (meta->children) {
        // Recursion frees the whole subtree, so a node may hang under one parent only and must not
        // be destroyed separately while attached.
        for (int i = 0; i < meta->children_count; i++)
            vyxmeta_destroy(meta->children[i]);
        free(meta->children);
        meta->children = nullptr;
    }
    SDL_DestroyMutexP(&meta->mutex);
    free(meta);
}

void vyxmeta_destroy_p(MediaMeta **meta)
{
    if (!meta)
        return;
    vyxmeta_destroy(*meta);
    *meta = nullptr;
}

int vyxmeta_lock(MediaMeta *meta)
{
    // Answers 0 without locking anything when there is no node or mutex.
    if (!meta || !meta->mutex)
        return 0;
    return SDL_LockMutex(meta->mutex);
}

int vyxmeta_unlock(MediaMeta *meta)
{
    if (!meta || !meta->mutex)
        return 0;
    return SDL_UnlockMutex(meta->mutex);
}

// On success the parent owns the child. On a null result the caller still owns it and must destroy
// it.
MediaMeta *vyxmeta_append_child_l(MediaMeta *meta, MediaMeta *child)
{
    if (!meta || !child)
        return nullptr;
    if (!meta->children) {
        meta->children = static_cast<MediaMeta **>(calloc(VYXMETA_INITIAL_CHILDREN, sizeof(MediaMeta *)));
        if (!meta->children)
            return nullptr;
        meta->children_count = 0;
        meta->children_capacity = VYXMETA_INITIAL_CHILDREN;
    } else if (meta->children_count >= meta->children_capacity) {
        // Checked before doubling, since the product would otherwise overflow a signed int.
        if (meta->children_capacity > INT32_MAX / 2)
            return nullptr;
        int capacity = meta->children_capacity * 2;
        // The result goes into a separate variable because a failed realloc leaves the old array
        // valid, and the children in it must stay reachable.
        MediaMeta **grown = static_cast<MediaMeta **>(realloc(meta->children, capacity * sizeof(MediaMeta *)));
        if (!grown)
            return nullptr;
        meta->children = grown;
        meta->children_capacity = capacity;
    }
    meta->children[meta->children_count++] = child;
    return child;
}

void vyxmeta_set_int64_l(MediaMeta *meta, const char *name, int64_t value)
{
    if (!meta || !name)
        return;
    av_dict_set_int(&meta->dict, name, value, 0);
}

void vyxmeta_set_string_l(MediaMeta *meta, const char *name, const char *value)
{
    if (!meta || !name)
        return;
    // A null value makes av_dict_set remove the entry. Otherwise the dictionary copies both texts,
    // so the caller keeps its own.
    av_dict_set(&meta->dict, name, value, 0);
}

static int64_t audio_bit_rate(const AVCodecParameters *par)
{
    int bits = av_get_bits_per_sample(par->codec_id);
    // A codec with a fixed sample size gets a computed rate: 44100 Hz, 2 channels and 16 bits give
    // 1411200 bit/s. The cast makes the product 64-bit. For other codecs av_get_bits_per_sample
    // returns 0 and the declared rate is used.
    if (bits)
        return (int64_t)par->sample_rate * par->channels * bits;
    return par->bit_rate;
}

static void set_stream_keys(MediaMeta *node, AVStream *st)
{
    AVCodecParameters *par = st->codecpar;
    const char *codec_name = avcodec_get_name(par->codec_id);
    if (codec_name)
        vyxmeta_set_string_l(node, VYXM_KEY_CODEC_NAME, codec_name);

    const AVCodec *decoder = avcodec_find_decoder(par->codec_id);
    // Profile, long name, level and pixel format are all stored only when the profile is known and
    // this FFmpeg build has a decoder for the codec.
    if (par->profile != FF_PROFILE_UNKNOWN && decoder) {
        vyxmeta_set_int64_l(node, VYXM_KEY_CODEC_PROFILE_ID, par->profile);
        const char *profile = av_get_profile_name(decoder, par->profile);
        if (profile)
            vyxmeta_set_string_l(node, VYXM_KEY_CODEC_PROFILE, profile);
        if (decoder->long_name)
            vyxmeta_set_string_l(node, VYXM_KEY_CODEC_LONG_NAME, decoder->long_name);
        vyxmeta_set_int64_l(node, VYXM_KEY_CODEC_LEVEL, par->level);
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && par->format != AV_PIX_FMT_NONE) {
            const char *pix = av_get_pix_fmt_name(static_cast<AVPixelFormat>(par->format));
            if (pix)
                vyxmeta_set_string_l(node, VYXM_KEY_CODEC_PIXEL_FORMAT, pix);
        }
    }

    int64_t bit_rate = 0;
    switch (par->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
        bit_rate = audio_bit_rate(par);
        break;
    case AVMEDIA_TYPE_VIDEO:
    case AVMEDIA_TYPE_SUBTITLE:
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_ATTACHMENT:
        bit_rate = par->bit_rate;
        break;
    default:
        break;
    }
    // A rate of 0 means unknown, so the key is left out and readers get their own default.
    if (bit_rate > 0)
        vyxmeta_set_int64_l(node, VYXM_KEY_BITRATE, bit_rate);

    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
        vyxmeta_set_string_l(node, VYXM_KEY_TYPE, VYXM_VAL_TYPE__VIDEO);
        if (par->width > 0)
            vyxmeta_set_int64_l(node, VYXM_KEY_WIDTH, par->width);
        if (par->height > 0)
            vyxmeta_set_int64_l(node, VYXM_KEY_HEIGHT, par->height);
        if (st->sample_aspect_ratio.num > 0 && st->sample_aspect_ratio.den > 0) {
            vyxmeta_set_int64_l(node, VYXM_KEY_SAR_NUM, par->sample_aspect_ratio.num);
            vyxmeta_set_int64_l(node, VYXM_KEY_SAR_DEN, par->sample_aspect_ratio.den);
        }
        if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0) {
            vyxmeta_set_int64_l(node, VYXM_KEY_FPS_NUM, st->avg_frame_rate.num);
            vyxmeta_set_int64_l(node, VYXM_KEY_FPS_DEN, st->avg_frame_rate.den);
        }
        if (st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0) {
            vyxmeta_set_int64_l(node, VYXM_KEY_TBR_NUM, st->r_frame_rate.num);
            vyxmeta_set_int64_l(node, VYXM_KEY_TBR_DEN, st->r_frame_rate.den);
        }
        break;
    case AVMEDIA_TYPE_AUDIO:
        vyxmeta_set_string_l(node, VYXM_KEY_TYPE, VYXM_VAL_TYPE__AUDIO);
        if (par->sample_rate)
            vyxmeta_set_int64_l(node, VYXM_KEY_SAMPLE_RATE, par->sample_rate);
        // The layout is an unsigned 64-bit mask, stored through the signed setter with its bits
        // unchanged.
        if (par->channel_layout)
            vyxmeta_set_int64_l(node, VYXM_KEY_CHANNEL_LAYOUT, (int64_t)par->channel_layout);
        break;
    case AVMEDIA_TYPE_SUBTITLE:
        vyxmeta_set_string_l(node, VYXM_KEY_TYPE, VYXM_VAL_TYPE__TIMEDTEXT);
        break;
    default:
        vyxmeta_set_string_l(node, VYXM_KEY_TYPE, VYXM_VAL_TYPE__UNKNOWN);
        break;
    }

    AVDictionaryEntry *lang = av_dict_get(st->metadata, "language", nullptr, 0);
    if (lang && lang->value)
        vyxmeta_set_string_l(node, VYXM_KEY_LANGUAGE, lang->value);
}

void vyxmeta_set_avformat_context_l(MediaMeta *meta, AVFormatContext *ic)
{
    if (!meta || !ic)
        return;
    if (ic->iformat && ic->iformat->name)
        vyxmeta_set_string_l(meta, VYXM_KEY_FORMAT, ic->iformat->name);
    // AV_NOPTS_VALUE marks an unknown time. A start time of 0 is a real value and is stored.
    if (ic->duration != AV_NOPTS_VALUE)
        vyxmeta_set_int64_l(meta, VYXM_KEY_DURATION_US, ic->duration);
    if (ic->start_time != AV_NOPTS_VALUE)
        vyxmeta_set_int64_l(meta, VYXM_KEY_START_US, ic->start_time);
    if (ic->bit_rate)
        vyxmeta_set_int64_l(meta, VYXM_KEY_BITRATE, ic->bit_rate);

    /* The children describe the streams of this input only: a second call
     * (a second prepare of the same player) replaces them. */
    for (int i = 0; i < meta->children_count; i++)
        vyxmeta_destroy(meta->children[i]);
    // The array and its capacity are kept for reuse. The count must drop to 0 before appending, so
    // that new nodes overwrite the freed pointers. Child pointers fetched earlier are dead from
    // here on.
    meta->children_count = 0;

    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVStream *st = ic->streams[i];
        // Skipped streams leave no gap, so a child's index can differ from its stream index: if
        // stream 1 of 3 is skipped, stream 2 becomes child 1.
        if (!st || !st->codecpar)
            continue;
        MediaMeta *node = vyxmeta_create();
        if (!node)
            continue;
        set_stream_keys(node, st);
        // A node that could not be attached has no other owner, so it is freed here.
        if (!vyxmeta_append_child_l(meta, node))
            vyxmeta_destroy(node);
    }
}

const char *vyxmeta_get_string_l(MediaMeta *meta, const char *name)
{
    if (!meta || !meta->dict || !name)
        return nullptr;
    AVDictionaryEntry *e = av_dict_get(meta->dict, name, nullptr, 0);
    // The text belongs to the dictionary and stays valid only until that entry is changed or the
    // dictionary is freed; copy it before unlocking.
    return e ? e->value : nullptr;
}

int64_t vyxmeta_get_int64_l(MediaMeta *meta, const char *name, int64_t default_value)
{
    const char *text = vyxmeta_get_string_l(meta, name);
    if (!text)
        return default_value;
    // The default covers a missing key only: text that does not begin with a number yields 0.
    return strtoll(text, nullptr, 10);
}

size_t vyxmeta_get_children_count_l(MediaMeta *meta)
{
    if (!meta || !meta->children)
        return 0;
    return (size_t)meta->children_count;
}

MediaMeta *vyxmeta_get_child_l(MediaMeta *meta, size_t index)
{
    // The count is 0 when there is no child array, so this test also keeps the access below from
    // using a null array.
    if (!meta || index >= vyxmeta_get_children_count_l(meta))
        return nullptr;
    return meta->children[index];
}

}  // extern "C"
