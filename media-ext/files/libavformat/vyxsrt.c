/*
 * Default record of the "srt" URL scheme for builds without the player's
 * SRT stack: every open fails with a protocol error. The player library
 * links its own strong definition of ff_vyxsrt_protocol over this one.
 */
#include "libavutil/log.h"
#include "avformat.h"
#include "url.h"

static int vyxsrt_unavailable_open(URLContext *h, const char *uri, int flags, AVDictionary **options)
{
    av_log(h, AV_LOG_ERROR, "The srt protocol is not available in this build\n");
    return AVERROR_PROTOCOL_NOT_FOUND;
}

static int vyxsrt_unavailable_io(URLContext *h, unsigned char *buf, int size)
{
    return AVERROR_PROTOCOL_NOT_FOUND;
}

static int vyxsrt_unavailable_write(URLContext *h, const unsigned char *buf, int size)
{
    return AVERROR_PROTOCOL_NOT_FOUND;
}

static int vyxsrt_unavailable_close(URLContext *h)
{
    return 0;
}

static const AVClass vyxsrt_unavailable_class = {
    .class_name = "srt",
    .item_name  = av_default_item_name,
    .version    = LIBAVUTIL_VERSION_INT,
};

typedef struct VyxSrtUnavailableContext {
    const AVClass *class;
} VyxSrtUnavailableContext;

__attribute__((weak)) URLProtocol ff_vyxsrt_protocol = {
    .name            = "srt",
    .url_open2       = vyxsrt_unavailable_open,
    .url_read        = vyxsrt_unavailable_io,
    .url_write       = vyxsrt_unavailable_write,
    .url_close       = vyxsrt_unavailable_close,
    .priv_data_size  = sizeof(VyxSrtUnavailableContext),
    .priv_data_class = &vyxsrt_unavailable_class,
    .flags           = URL_PROTOCOL_FLAG_NETWORK,
};
