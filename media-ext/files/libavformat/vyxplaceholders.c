/*
 * Placeholder protocols and demuxers whose real implementation another
 * native component of the application installs at run time. Until then a
 * placeholder protocol fails to open and a placeholder demuxer has no
 * operations (it is not in the demuxer list, so nothing finds it).
 */
#include <stddef.h>
#include <string.h>

#include "config.h"

#include "libavutil/avassert.h"
#include "libavutil/log.h"
#include "libavutil/opt.h"
#include "avformat.h"
#include "url.h"
#include "vyxplaceholder.h"

/* The framework stores the private class pointer in the first word of the
 * private data, so the private context must hold at least that word. */
typedef struct VyxPlaceholderContext {
    /* Option and logging helpers read an AVClass pointer from the start of the private data, so no
       member may be placed before this one. */
    const AVClass *class;
} VyxPlaceholderContext;

/* Shared by all placeholder protocols. Registration overwrites the url_open2 pointer along with
   the rest of the record, so later opens go to the installed function instead. */
static int placeholder_open(URLContext *h, const char *arg, int flags, AVDictionary **options)
{
    return -1;
}

/* Takes a bare name and uses it both as text and as part of identifiers: vyxio gives the class
   vyx_vyxio_protocol_class, the record ff_vyxio_protocol and the name "vyxio". The record is
   neither const nor static, because registration writes over it in place; its address stays the
   same, so pointers to it see the installed implementation. Callbacks not listed here start out
   null. */
#define VYX_PLACEHOLDER_PROTOCOL(x)                                   \
static const AVClass vyx_##x##_protocol_class = {                    \
    .class_name = #x,                                                 \
    .item_name  = av_default_item_name,                               \
    .option     = NULL,                                               \
    .version    = LIBAVUTIL_VERSION_INT,                              \
};                                                                    \
URLProtocol ff_##x##_protocol = {                                     \
    .name            = #x,                                            \
    .url_open2       = placeholder_open,                              \
    .priv_data_size  = sizeof(VyxPlaceholderContext),                 \
    .priv_data_class = &vyx_##x##_protocol_class,                     \
};

/* Same pattern as the protocol macro, but without even a failing callback: read_header2,
   read_packet and the others are null until a record is registered, so the record must not be used
   as a demuxer before then. */
#define VYX_PLACEHOLDER_DEMUXER(x)                                    \
static const AVClass vyx_##x##_demuxer_class = {                     \
    .class_name = #x,                                                 \
    .item_name  = av_default_item_name,                               \
    .option     = NULL,                                               \
    .version    = LIBAVUTIL_VERSION_INT,                              \
};                                                                    \
AVInputFormat ff_##x##_demuxer = {                                    \
    .name           = #x,                                             \
    .priv_data_size = sizeof(VyxPlaceholderContext),                  \
    .priv_class     = &vyx_##x##_demuxer_class,                       \
};

/* Each name here needs a matching VYX_REGISTER_PROTOCOL line below and a prototype in
   vyxplaceholder.h; otherwise its placeholder can't be replaced from outside. */
VYX_PLACEHOLDER_PROTOCOL(vyxhttphook)
VYX_PLACEHOLDER_PROTOCOL(vyxfilehook)
VYX_PLACEHOLDER_PROTOCOL(vyxlongurl)
VYX_PLACEHOLDER_PROTOCOL(vyxmediadatasource)
VYX_PLACEHOLDER_PROTOCOL(vyxsegment)
VYX_PLACEHOLDER_PROTOCOL(vyxtcphook)
VYX_PLACEHOLDER_PROTOCOL(vyxio)

/* Not in the demuxer list: lookups by name and probing never find them. */
VYX_PLACEHOLDER_DEMUXER(vyxlivehook)
VYX_PLACEHOLDER_DEMUXER(vyxswitch)
VYX_PLACEHOLDER_DEMUXER(vyxdash)
VYX_PLACEHOLDER_DEMUXER(vyxioproxy)
VYX_PLACEHOLDER_DEMUXER(vyxofflinehook)

extern URLProtocol ff_async_protocol;

/* Outside components are built against these exact record layouts. */
#if ARCH_X86_64 || ARCH_AARCH64
_Static_assert(sizeof(URLProtocol) == VYXAV_URLPROTOCOL_SIZE, "URLProtocol layout");
/* 192 plus one 8-byte pointer gives the full 200, so this also pins default_whitelist as the last
   member. */
_Static_assert(offsetof(URLProtocol, default_whitelist) == 192, "URLProtocol layout");
_Static_assert(sizeof(AVInputFormat) == VYXAV_INPUTFORMAT_SIZE, "AVInputFormat layout");
/* The total size can't reveal members that changed places: swapping two callbacks would still give
   176 and pass the run-time size test, yet calls would land in the wrong function. Fixed offsets
   stop the build instead. */
_Static_assert(offsetof(AVInputFormat, read_header2) == 88, "AVInputFormat layout");
_Static_assert(offsetof(AVInputFormat, read_packet) == 96, "AVInputFormat layout");
#endif

/* The size is compared before anything is read from the record: 200 is accepted on the 64-bit
   targets checked above, 192 is refused, and a negative value turns into a huge unsigned one and
   is refused too. The copy is shallow. The caller may drop its record afterwards, but the name,
   class and functions it points to must stay valid as long as the protocol can be used.
   priv_data_size is replaced as well, so new contexts get the size the installed code expects. */
#define VYX_REGISTER_PROTOCOL(x)                                               \
int vyxav_register_##x##_protocol(URLProtocol *protocol, int protocol_size)   \
{                                                                              \
    if (!protocol || protocol_size != sizeof(URLProtocol)) {                   \
        av_log(NULL, AV_LOG_ERROR, "vyxav_register_##x##_protocol: ABI mismatch.\n"); \
        return -1;                                                             \
    }                                                                          \
    memcpy(&ff_##x##_protocol, protocol, protocol_size);                       \
    return 0;                                                                  \
}

/* Works like the protocol version, with the same shallow copy and lifetime rule. Registering fills
   the record but adds it to no list, so code has to reach the demuxer through its ff_ symbol. */
#define VYX_REGISTER_DEMUXER(x)                                                \
int vyxav_register_##x##_demuxer(AVInputFormat *demuxer, int demuxer_size)    \
{                                                                              \
    if (!demuxer || demuxer_size != sizeof(AVInputFormat)) {                   \
        av_log(NULL, AV_LOG_ERROR, "vyxav_register_##x##_demuxer: ABI mismatch.\n"); \
        return -1;                                                             \
    }                                                                          \
    memcpy(&ff_##x##_demuxer, demuxer, demuxer_size);                          \
    return 0;                                                                  \
}

/* async has no placeholder in this file; its registration overwrites the record declared extern
   above. */
VYX_REGISTER_PROTOCOL(async)
VYX_REGISTER_PROTOCOL(vyxmediadatasource)
VYX_REGISTER_PROTOCOL(vyxhttphook)
VYX_REGISTER_PROTOCOL(vyxfilehook)
VYX_REGISTER_PROTOCOL(vyxlongurl)
VYX_REGISTER_PROTOCOL(vyxsegment)
VYX_REGISTER_PROTOCOL(vyxtcphook)
VYX_REGISTER_PROTOCOL(vyxio)

VYX_REGISTER_DEMUXER(vyxlivehook)
VYX_REGISTER_DEMUXER(vyxswitch)
VYX_REGISTER_DEMUXER(vyxdash)
VYX_REGISTER_DEMUXER(vyxioproxy)
VYX_REGISTER_DEMUXER(vyxofflinehook)
