/*
 * The "srt" URL protocol of the player's FFmpeg: one SRT socket per URL
 * context through the flat socket API, connected as caller or rendezvous
 * or accepted as listener, one SRT message per read or write, with the
 * connection's statistics and the received traffic reported to the
 * player's hook context.
 *
 * This strong definition of ff_vyxsrt_protocol replaces the placeholder
 * record inside the library's FFmpeg build.
 */
#include <errno.h>
#include <inttypes.h>
#include <netdb.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "libavformat/avformat.h"
#include "libavformat/url.h"
#include "libavformat/application.h"
#include "libavutil/avstring.h"
#include "libavutil/error.h"
#include "libavutil/log.h"
#include "libavutil/mem.h"
#include "libavutil/opt.h"
#include "libavutil/parseutils.h"
#include "libavutil/time.h"

#include "player/ff_ffplay.h"
#include "srt-source/vyxsrt.h"
#include "srtcore/srt.h"

/* The values double as the bounds of the "mode" option, so a further mode also needs a wider upper
   bound there, a named constant in the table and a branch in vyxsrt_parse_query. */
enum VyxsrtMode {
    VYXSRT_MODE_CALLER = 0,
    VYXSRT_MODE_LISTENER = 1,
    VYXSRT_MODE_RENDEZVOUS = 2
};

/* Longest accepted query values: numbers, and the texts by the limit of
 * the socket option each one is set as. */
#define VYXSRT_NUMBER_MAX 255
#define VYXSRT_PASSPHRASE_MAX 80
/* Also sizes the buffer of vyxsrt_query_text, so no limit passed to that function may be larger
   than this. */
#define VYXSRT_TEXT_MAX 512

/* Shortest gaps between two statistics reports, in microseconds like av_gettime_relative: the
   short one holds during the first second after the open, the long one from then on. */
#define VYXSRT_STATS_FIRST_SECOND_US 150000
#define VYXSRT_STATS_US 1000000
#define VYXSRT_STATS_RECORD_SIZE 456

/* Private data of one URL context. The class pointer has to stay the first member, because the
   AVOption code finds the option table through it. In the option fields -1, or NULL for a text,
   means "not given", and the socket then keeps its own default. The texts are allocated with
   libavutil, which frees them together with the options. */
typedef struct VyxsrtContext {
    const AVClass *class;
    int fd;
    /* Epoll set used by vyxsrt_wait_writable; the socket is a member of it only while a wait pass
       runs. */
    int eid;
    /* In microseconds. It limits both the open and each blocking write once it is zero or more. */
    int64_t rw_timeout;
    int64_t listen_timeout;
    int recv_buffer_size;
    int send_buffer_size;

    int64_t maxbw;
    int pbkeylen;
    char *passphrase;
    int mss;
    int ffs;
    int ipttl;
    int iptos;
    int64_t inputbw;
    int oheadbw;
    /* In microseconds here, as are rcvlatency and peerlatency; the socket options take
       milliseconds, so the values are divided when they are set. */
    int64_t latency;
    int tlpktdrop;
    int nakreport;
    int64_t connect_timeout;
    int payload_size;
    int64_t rcvlatency;
    int64_t peerlatency;
    int mode;
    int sndbuf;
    int rcvbuf;
    int lossmaxttl;
    int minversion;
    char *streamid;
    char *smoother;
    int messageapi;
    int bbr_init_rate;
    int bbr_min_rate;
    int bbr_fb_fq;
    char *nack_fb_fq;
    char *filter;
    int transtype;
    /* The hook context's address as the option holds it: 64 bits on every
     * host (the option writes 8 bytes). */
    int64_t vyxapplication;
    /* The pointer form of vyxapplication, made in vyxsrt_open. It is borrowed: nothing here frees
       it, so it must outlive the reads. */
    AVApplicationContext *app_ctx;
    /* Counts successful reads, but skips from 1 to 2 after the first report, so that the value 1
       marks just one moment. */
    int read_count;
    int64_t open_time;
    int64_t last_stats_time;
    int reuse_mux;
    /* Once nonzero, it is the result of each further read until the context is closed. */
    int latched_error;
} VyxsrtContext;

/* The hook context receives the record as a bare pointer, so a change of its size must stop the
   build here instead of shifting fields at run time. */
_Static_assert(sizeof(CBytePerfMon) == VYXSRT_STATS_RECORD_SIZE, "statistics record size");

#define D AV_OPT_FLAG_DECODING_PARAM
#define E AV_OPT_FLAG_ENCODING_PARAM
#define OFFSET(x) offsetof(VyxsrtContext, x)
/* Names that share an offset are aliases of one field: pkt_size and payload_size, and tsbpddelay
   and latency. Entries of type CONST are named values for the option with the same unit string, so
   "ts_size" can be given for payload_size and means 1316. The default 3 of transtype is neither
   live nor file and stands for "not given". */
static const AVOption vyxsrt_options[] = {
    { "rw_timeout",       "Timeout of socket I/O operations",                                OFFSET(rw_timeout),       AV_OPT_TYPE_INT64, { .i64 = -1 }, -1, INT64_MAX, .flags = D|E },
    { "listen_timeout",   "Connection awaiting timeout",                                     OFFSET(listen_timeout),   AV_OPT_TYPE_INT64, { .i64 = -1 }, -1, INT64_MAX, .flags = D|E },
    { "send_buffer_size", "Socket send buffer size (in bytes)",                              OFFSET(send_buffer_size), AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, INT_MAX,   .flags = D|E },
    { "recv_buffer_size", "Socket receive buffer size (in bytes)",                           OFFSET(recv_buffer_size), AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, INT_MAX,   .flags = D|E },
    { "pkt_size",         "Maximum SRT packet size",                                         OFFSET(payload_size),     AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, 1456,      .flags = D|E, "payload_size" },
    { "payload_size",     "Maximum SRT packet size",                                         OFFSET(payload_size),     AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, 1456,      .flags = D|E, "payload_size" },
    { "ts_size",          NULL, 0, AV_OPT_TYPE_CONST, { .i64 = 1316 }, INT_MIN, INT_MAX, .flags = D|E, "payload_size" },
    { "max_size",         NULL, 0, AV_OPT_TYPE_CONST, { .i64 = 1456 }, INT_MIN, INT_MAX, .flags = D|E, "payload_size" },
    { "maxbw",            "Maximum bandwidth (bytes per second) that the connection can use", OFFSET(maxbw),           AV_OPT_TYPE_INT64, { .i64 = -1 }, -1, INT64_MAX, .flags = D|E },
    { "pbkeylen",         "Crypto key len in bytes {16,24,32} Default: 16 (128-bit)",       OFFSET(pbkeylen),         AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, 32,        .flags = D|E },
    { "passphrase",       "Crypto PBKDF2 Passphrase size[0,10..64] 0:disable crypto",       OFFSET(passphrase),       AV_OPT_TYPE_STRING, { .str = NULL },             .flags = D|E },
    { "mss",              "The Maximum Segment Size",                                        OFFSET(mss),              AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, 1500,      .flags = D|E },
    { "ffs",              "Flight flag size (window size) (in bytes)",                       OFFSET(ffs),              AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, INT_MAX,   .flags = D|E },
    { "ipttl",            "IP Time To Live",                                                 OFFSET(ipttl),            AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, 255,       .flags = D|E },
    { "iptos",            "IP Type of Service",                                              OFFSET(iptos),            AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, 255,       .flags = D|E },
    { "inputbw",          "Estimated input stream rate",                                     OFFSET(inputbw),          AV_OPT_TYPE_INT64, { .i64 = -1 }, -1, INT64_MAX, .flags = D|E },
    { "oheadbw",          "MaxBW ceiling based on % over input stream rate",                 OFFSET(oheadbw),          AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, 100,       .flags = D|E },
    { "latency",          "receiver delay to absorb bursts of missed packet retransmissions", OFFSET(latency),         AV_OPT_TYPE_INT64, { .i64 = -1 }, -1, INT64_MAX, .flags = D|E },
    { "tsbpddelay",       "deprecated, same effect as latency option",                       OFFSET(latency),          AV_OPT_TYPE_INT64, { .i64 = -1 }, -1, INT64_MAX, .flags = D|E },
    { "rcvlatency",       "receive latency",                                                 OFFSET(rcvlatency),       AV_OPT_TYPE_INT64, { .i64 = -1 }, -1, INT64_MAX, .flags = D|E },
    { "peerlatency",      "peer latency",                                                    OFFSET(peerlatency),      AV_OPT_TYPE_INT64, { .i64 = -1 }, -1, INT64_MAX, .flags = D|E },
    { "tlpktdrop",        "Enable receiver pkt drop",                                        OFFSET(tlpktdrop),        AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, 1,         .flags = D|E },
    { "nakreport",        "Enable receiver to send periodic NAK reports",                    OFFSET(nakreport),        AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, 1,         .flags = D|E },
    { "connect_timeout",  "Connect timeout. Caller default: 3000, rendezvous (x 10)",        OFFSET(connect_timeout),  AV_OPT_TYPE_INT64, { .i64 = -1 }, -1, INT64_MAX, .flags = D|E },
    { "mode",             "Connection mode (caller, listener, rendezvous)",                  OFFSET(mode),             AV_OPT_TYPE_INT,   { .i64 = VYXSRT_MODE_CALLER }, VYXSRT_MODE_CALLER, VYXSRT_MODE_RENDEZVOUS, .flags = D|E, "mode" },
    { "caller",           NULL, 0, AV_OPT_TYPE_CONST, { .i64 = VYXSRT_MODE_CALLER },     INT_MIN, INT_MAX, .flags = D|E, "mode" },
    { "listener",         NULL, 0, AV_OPT_TYPE_CONST, { .i64 = VYXSRT_MODE_LISTENER },   INT_MIN, INT_MAX, .flags = D|E, "mode" },
    { "rendezvous",       NULL, 0, AV_OPT_TYPE_CONST, { .i64 = VYXSRT_MODE_RENDEZVOUS }, INT_MIN, INT_MAX, .flags = D|E, "mode" },
    { "sndbuf",           "Send buffer size (in bytes)",                                     OFFSET(sndbuf),           AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, INT_MAX,   .flags = D|E },
    { "rcvbuf",           "Receive buffer size (in bytes)",                                  OFFSET(rcvbuf),           AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, INT_MAX,   .flags = D|E },
    { "lossmaxttl",       "Maximum possible packet reorder tolerance",                       OFFSET(lossmaxttl),       AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, INT_MAX,   .flags = D|E },
    { "minversion",       "The minimum SRT version that is required from the peer",          OFFSET(minversion),       AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, INT_MAX,   .flags = D|E },
    { "streamid",         "A string of up to 512 characters that an Initiator can pass to a Responder", OFFSET(streamid), AV_OPT_TYPE_STRING, { .str = NULL },        .flags = D|E },
    { "smoother",         "The type of Smoother used for the transmission for that socket",  OFFSET(smoother),         AV_OPT_TYPE_STRING, { .str = NULL },             .flags = D|E },
    { "messageapi",       "Enable message API",                                              OFFSET(messageapi),       AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, 1,         .flags = D|E },
    { "bbr_init_rate",    "BBR init send rate(kbps)",                                        OFFSET(bbr_init_rate),    AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, INT_MAX,   .flags = D|E },
    { "bbr_min_rate",     "BBR min send rate(kbps)",                                         OFFSET(bbr_min_rate),     AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, INT_MAX,   .flags = D|E },
    { "bbr_fb_fq",        "BBR feedback frequency",                                          OFFSET(bbr_fb_fq),        AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, INT_MAX,   .flags = D|E },
    { "nack_fb_fq",       "Nack feedback frequency",                                         OFFSET(nack_fb_fq),       AV_OPT_TYPE_STRING, { .str = NULL },             .flags = D|E },
    { "filter",           "only use for fec for now eg: filter=fec,cols:10,rows:5",          OFFSET(filter),           AV_OPT_TYPE_STRING, { .str = NULL },             .flags = D|E },
    { "transtype",        "The transmission type for the socket",                            OFFSET(transtype),        AV_OPT_TYPE_INT,   { .i64 = 3 }, 0, 3,           .flags = D|E, "transtype" },
    { "live",             NULL, 0, AV_OPT_TYPE_CONST, { .i64 = SRTT_LIVE }, INT_MIN, INT_MAX, .flags = D|E, "transtype" },
    { "file",             NULL, 0, AV_OPT_TYPE_CONST, { .i64 = SRTT_FILE }, INT_MIN, INT_MAX, .flags = D|E, "transtype" },
    { "vyxapplication",   "AVApplicationContext",                                            OFFSET(vyxapplication),   AV_OPT_TYPE_EXACT_INT64, { .i64 = 0 }, INT64_MIN, INT64_MAX, .flags = D|E },
    { "reuse_mux",        "reuse CMultiplexer",                                              OFFSET(reuse_mux),        AV_OPT_TYPE_INT,   { .i64 = -1 }, -1, INT_MAX,   .flags = D|E },
    { NULL }
};

/* Reads the last error without clearing it, so it has to run before another SRT call can replace
   that error. */
int vyxsrt_map_error(URLContext *h)
{
    int code = srt_getlasterror(NULL);
    /* Returned ahead of the log call, since this result asks the caller to try again and could
       otherwise fill the log while a stream is merely waiting. */
    if (code == 6002)
        return AVERROR(EAGAIN);
    av_log(h, AV_LOG_ERROR, "srt errcode =: %d    errormsg = %s \n", code, srt_getlasterror_str());
    switch (code) {
    case 1001: return AVERROR(ETIMEDOUT);
    case 1002: return AVERROR(ECONNREFUSED);
    case 1003: return AVERROR(ESOCKTNOSUPPORT);
    case 2001: return AVERROR(ENOTSOCK);
    case 2002: return AVERROR(ENETUNREACH);
    case 3002: return AVERROR(ENOBUFS);
    case 6003: return AVERROR(ETIME);
    default:   return AVERROR_UNKNOWN;
    }
}

/* Each failure becomes EIO whatever SRT reported; the detail is found only in the log, under the
   label. */
static int vyxsrt_set_option(URLContext *h, int fd, SRT_SOCKOPT opt, const char *label,
                             const void *value, int len)
{
    if (srt_setsockopt(fd, 0, opt, value, len) < 0) {
        av_log(h, AV_LOG_ERROR, "failed to set option %s on socket: %s\n", label, srt_getlasterror_str());
        return AVERROR(EIO);
    }
    return 0;
}

/* Hands the flag unchanged to both options, so 0 switches both off and 1 switches both on. When
   the first call fails, the second option is left as it was. */
static int vyxsrt_socket_nonblock(int fd, int enable)
{
    int ret = srt_setsockopt(fd, 0, SRTO_SNDBLOCK, &enable, sizeof(enable));
    if (ret < 0)
        return ret;
    return srt_setsockopt(fd, 0, SRTO_RCVBLOCK, &enable, sizeof(enable));
}

/* Waits in passes of at most 100 ms, so that an interrupt is noticed within about that time. The
   timeout is in microseconds, and zero or less means no limit. Returns 0 when the socket is ready,
   AVERROR_EXIT when interrupted, AVERROR(ETIMEDOUT) or the mapped SRT error. */
static int vyxsrt_wait_writable(URLContext *h, int eid, int fd, int64_t timeout,
                                AVIOInterruptCB *int_cb)
{
    int64_t wait_start = 0;
    for (;;) {
        int ret;
        int events = SRT_EPOLL_OUT;
        SRTSOCKET ready[1];
        int nready = 1;

        if (ff_check_interrupt(int_cb))
            return AVERROR_EXIT;
        /* Added and removed again in each pass, so the set is empty whenever this function is left
           normally and can serve another socket next time. */
        if (srt_epoll_add_usock(eid, fd, &events) < 0)
            return vyxsrt_map_error(h);
        ret = srt_epoll_wait(eid, NULL, NULL, ready, &nready, 100, NULL, NULL, NULL, NULL);
        /* 6003 is taken as a pass that ended with nothing ready. It is tested before
           vyxsrt_map_error, which would log it and turn it into ETIME. */
        if (ret < 0)
            ret = srt_getlasterror(NULL) == 6003 ? AVERROR(EAGAIN) : vyxsrt_map_error(h);
        else
            ret = 0;
        /* A failed removal replaces even a good result, because the socket may then still be in
           the set. */
        if (srt_epoll_remove_usock(eid, fd) < 0)
            ret = vyxsrt_map_error(h);
        if (ret != AVERROR(EAGAIN))
            return ret;
        /* The clock starts after the first empty pass, so that pass is not counted. With a timeout
           of 250000 the elapsed time is about 0, 100, 200 and 300 ms after passes one to four, and
           the wait ends after roughly 400 ms. */
        if (timeout > 0) {
            if (!wait_start)
                wait_start = av_gettime_relative();
            else if (av_gettime_relative() - wait_start > timeout)
                return AVERROR(ETIMEDOUT);
        }
    }
}

/* Connect interruption: the connect asks the URL context's interrupt
 * callback while its handshake runs. */
static int vyxsrt_connect_interrupted(void *opaque)
{
    URLContext *h = opaque;
    return ff_check_interrupt(&h->interrupt_callback);
}

/* The value of one query key into buf (of size limit + 2): 1 when found,
 * 0 when absent, AVERROR(EINVAL) when longer than limit. */
static int vyxsrt_query_value(URLContext *h, const char *query, const char *tag, char *buf, int limit)
{
    /* The buffer has room for one character beyond the limit, so a value that is too long is seen
       as such and not silently cut. With a limit of 80 the size is 82, up to 81 characters are
       kept, and a length of 81 is refused. The first occurrence of a key counts, and a key with an
       empty value counts as found. */
    if (!av_find_info_tag(buf, limit + 2, tag, query))
        return 0;
    if ((int)strlen(buf) > limit) {
        av_log(h, AV_LOG_ERROR, "value of %s is longer than %d characters\n", tag, limit);
        return AVERROR(EINVAL);
    }
    return 1;
}

/* Leaves *out alone when the key is absent, so a value set through the option table survives. Base
   0 also accepts hexadecimal with 0x; an empty or non-numeric value reads as 0. */
static int vyxsrt_query_int(URLContext *h, const char *query, const char *tag, int base, int *out)
{
    char buf[VYXSRT_NUMBER_MAX + 2];
    int ret = vyxsrt_query_value(h, query, tag, buf, VYXSRT_NUMBER_MAX);
    if (ret > 0)
        *out = strtol(buf, NULL, base);
    return ret;
}

static int vyxsrt_query_int64(URLContext *h, const char *query, const char *tag, int base, int64_t *out)
{
    char buf[VYXSRT_NUMBER_MAX + 2];
    int ret = vyxsrt_query_value(h, query, tag, buf, VYXSRT_NUMBER_MAX);
    if (ret > 0)
        *out = strtoll(buf, NULL, base);
    return ret;
}

static int vyxsrt_query_text(URLContext *h, const char *query, const char *tag, int limit, char **out)
{
    char buf[VYXSRT_TEXT_MAX + 2];
    int ret = vyxsrt_query_value(h, query, tag, buf, limit);
    if (ret > 0) {
        /* The copy is made before the old text is freed, so when memory runs out the field still
           holds its former value. */
        char *copy = av_strdup(buf);
        if (!copy)
            return AVERROR(ENOMEM);
        av_freep(out);
        *out = copy;
    }
    return ret;
}

/* The query keys of the socket options, in their order. */
static int vyxsrt_parse_query(URLContext *h, const char *query)
{
    /* Runs before any socket exists and only fills the context; vyxsrt_set_pre_options and
       vyxsrt_set_post_options apply the values later. A key in the URL overrides the same setting
       from the option table. The buffer sizes of the UDP socket, reuse_mux and the hook context's
       address have no key here and come only from the options. */
    VyxsrtContext *s = h->priv_data;
    char buf[VYXSRT_NUMBER_MAX + 2];
    int ret;

/* Each macro returns from the function on a bad value. Fields of the keys before it are already
   changed by then, which does no harm because the open fails as a whole. */
#define INT_KEY(tag, field, base) \
    if ((ret = vyxsrt_query_int(h, query, tag, base, &s->field)) < 0) return ret
#define INT64_KEY(tag, field, base) \
    if ((ret = vyxsrt_query_int64(h, query, tag, base, &s->field)) < 0) return ret
#define TEXT_KEY(tag, field, limit) \
    if ((ret = vyxsrt_query_text(h, query, tag, limit, &s->field)) < 0) return ret

    INT64_KEY("maxbw", maxbw, 0);
    INT_KEY("pbkeylen", pbkeylen, 10);
    TEXT_KEY("passphrase", passphrase, VYXSRT_PASSPHRASE_MAX);
    INT_KEY("mss", mss, 10);
    INT_KEY("ffs", ffs, 10);
    INT_KEY("ipttl", ipttl, 10);
    INT_KEY("iptos", iptos, 10);
    INT64_KEY("inputbw", inputbw, 10);
    INT_KEY("oheadbw", oheadbw, 10);
    INT64_KEY("latency", latency, 10);
    /* Writes the same field as "latency" and is read after it, so it wins when a URL carries both. */
    INT64_KEY("tsbpddelay", latency, 10);
    INT64_KEY("rcvlatency", rcvlatency, 10);
    INT64_KEY("peerlatency", peerlatency, 10);
    INT_KEY("tlpktdrop", tlpktdrop, 10);
    INT_KEY("nakreport", nakreport, 10);
    INT64_KEY("connect_timeout", connect_timeout, 10);
    /* "pkt_size" is looked up only when "payload_size" is absent, so the latter wins whatever
       their order in the URL. Here ret is 1 for a found key and 0 for a missing one. */
    if ((ret = vyxsrt_query_int(h, query, "payload_size", 10, &s->payload_size)) < 0)
        return ret;
    if (!ret)
        INT_KEY("pkt_size", payload_size, 10);
    /* Only the three exact lower-case names are accepted; a number, which the option table would
       take, ends the open with EIO. */
    if ((ret = vyxsrt_query_value(h, query, "mode", buf, VYXSRT_NUMBER_MAX)) < 0)
        return ret;
    if (ret) {
        if (!strcmp(buf, "caller"))
            s->mode = VYXSRT_MODE_CALLER;
        else if (!strcmp(buf, "listener"))
            s->mode = VYXSRT_MODE_LISTENER;
        else if (!strcmp(buf, "rendezvous"))
            s->mode = VYXSRT_MODE_RENDEZVOUS;
        else
            return AVERROR(EIO);
    }
    INT_KEY("sndbuf", sndbuf, 10);
    INT_KEY("rcvbuf", rcvbuf, 10);
    INT_KEY("lossmaxttl", lossmaxttl, 10);
    /* Base 0 lets the version be written in hexadecimal: 0x010300 gives 66304, the same number in
       decimal. */
    INT_KEY("minversion", minversion, 0);
    TEXT_KEY("streamid", streamid, VYXSRT_TEXT_MAX);
    TEXT_KEY("smoother", smoother, VYXSRT_TEXT_MAX);
    INT_KEY("messageapi", messageapi, 10);
    INT_KEY("bbr_init_rate", bbr_init_rate, 10);
    INT_KEY("bbr_min_rate", bbr_min_rate, 10);
    INT_KEY("bbr_fb_fq", bbr_fb_fq, 10);
    TEXT_KEY("nack_fb_fq", nack_fb_fq, VYXSRT_TEXT_MAX);
    TEXT_KEY("filter", filter, VYXSRT_TEXT_MAX);
    if ((ret = vyxsrt_query_value(h, query, "transtype", buf, VYXSRT_NUMBER_MAX)) < 0)
        return ret;
    /* Without the key the field keeps what the option table put there, normally the 3 that leaves
       the socket's type alone. */
    if (ret) {
        if (!strcmp(buf, "live"))
            s->transtype = SRTT_LIVE;
        else if (!strcmp(buf, "file"))
            s->transtype = SRTT_FILE;
        else
            return AVERROR(EINVAL);
    }
#undef INT_KEY
#undef INT64_KEY
#undef TEXT_KEY
    return 0;
}

/* Narrows to int because these options are read as 4 bytes. The bandwidth options that take 8
   bytes, maxbw and inputbw, therefore go to vyxsrt_set_option directly. */
static int vyxsrt_set_int(URLContext *h, int fd, SRT_SOCKOPT opt, const char *label, int64_t v)
{
    int value = (int)v;
    return vyxsrt_set_option(h, fd, opt, label, &value, sizeof(value));
}

/* Passes the length without the terminating zero. */
static int vyxsrt_set_text(URLContext *h, int fd, SRT_SOCKOPT opt, const char *label, const char *v)
{
    return vyxsrt_set_option(h, fd, opt, label, v, (int)strlen(v));
}

/* Settings that must be in place before the socket is bound or connected, since they shape its
   buffers and the handshake. vyxsrt_open calls this for every new socket, because a socket made
   for the next address starts from defaults again. The first refused option ends the function, and
   that address is given up. */
static int vyxsrt_set_pre_options(URLContext *h, int fd)
{
    VyxsrtContext *s = h->priv_data;
    int ret = 0;

#define SET_INT(cond, opt, label, v) \
    if ((cond) && (ret = vyxsrt_set_int(h, fd, opt, label, v)) < 0) return ret
#define SET_TEXT(v, opt, label) \
    if ((v) && (ret = vyxsrt_set_text(h, fd, opt, label, v)) < 0) return ret

    SET_INT(s->mode == VYXSRT_MODE_RENDEZVOUS, SRTO_RENDEZVOUS, "SRTO_RENDEZVOUS", 1);
    /* Comes ahead of the single settings because SRTO_TRANSTYPE resets a group of others, among
       them latency, packet drop and message mode, to the defaults of the chosen type. Set later,
       it would undo explicit values. */
    SET_INT(s->transtype != 3, SRTO_TRANSTYPE, "SRTO_TRANSTYPE", s->transtype);
    if (s->maxbw >= 0 &&
        (ret = vyxsrt_set_option(h, fd, SRTO_MAXBW, "SRTO_MAXBW", &s->maxbw, sizeof(s->maxbw))) < 0)
        return ret;
    SET_INT(s->pbkeylen >= 0, SRTO_PBKEYLEN, "SRTO_PBKEYLEN", s->pbkeylen);
    SET_TEXT(s->passphrase, SRTO_PASSPHRASE, "SRTO_PASSPHRASE");
    SET_INT(s->mss >= 0, SRTO_MMS, "SRTO_MMS", s->mss);
    SET_INT(s->ffs >= 0, SRTO_FC, "SRTO_FC", s->ffs);
    SET_INT(s->ipttl >= 0, SRTO_UPTTL, "SRTO_UPTTL", s->ipttl);
    SET_INT(s->iptos >= 0, SRTO_IPTOS, "SRTO_IPTOS", s->iptos);
    /* Microseconds to milliseconds: 200000 becomes 200, and anything below 1000 becomes 0. */
    SET_INT(s->latency >= 0, SRTO_LATENCY, "SRTO_LATENCY", s->latency / 1000);
    SET_INT(s->rcvlatency >= 0, SRTO_RCVLATENCY, "SRTO_RCVLATENCY", s->rcvlatency / 1000);
    SET_INT(s->peerlatency >= 0, SRTO_PEERLATENCY, "SRTO_PEERLATENCY", s->peerlatency / 1000);
    SET_INT(s->tlpktdrop >= 0, SRTO_TLPKTDROP, "SRTO_TLPKDROP", s->tlpktdrop);
    SET_INT(s->nakreport >= 0, SRTO_NAKREPORT, "SRTO_NAKREPORT", s->nakreport);
    /* Unlike the latencies this value is passed on undivided, so it is given in milliseconds. */
    SET_INT(s->connect_timeout >= 0, SRTO_CONNTIMEO, "SRTO_CONNTIMEO", s->connect_timeout);
    SET_INT(s->sndbuf >= 0, SRTO_SNDBUF, "SRTO_SNDBUF", s->sndbuf);
    SET_INT(s->rcvbuf >= 0, SRTO_RCVBUF, "SRTO_RCVBUF", s->rcvbuf);
    SET_INT(s->lossmaxttl >= 0, SRTO_LOSSMAXTTL, "SRTO_LOSSMAXTTL", s->lossmaxttl);
    SET_INT(s->minversion >= 0, SRTO_MINVERSION, "SRTO_MINVERSION", s->minversion);
    SET_TEXT(s->streamid, SRTO_STREAMID, "SRTO_STREAMID");
    SET_TEXT(s->smoother, SRTO_SMOOTHER, "SRTO_SMOOTHER");
    SET_INT(s->messageapi >= 0, SRTO_MESSAGEAPI, "SRTO_MESSAGEAPI", s->messageapi);
    SET_INT(s->bbr_init_rate >= 0, SRTO_BBR_INIT_RATE, "SRTO_BBR_INIT_RATE", s->bbr_init_rate);
    SET_INT(s->bbr_min_rate >= 0, SRTO_BBR_MIN_RATE, "SRTO_BBR_MIN_RATE", s->bbr_min_rate);
    SET_INT(s->bbr_fb_fq >= 0, SRTO_SRTO_BBR_FB_FQ, "SRTO_SRTO_BBR_FB_FQ", s->bbr_fb_fq);
    /* Sent with its terminating zero counted in the length, unlike the other texts, which is why
       SET_TEXT is not used. */
    if (s->nack_fb_fq &&
        (ret = vyxsrt_set_option(h, fd, SRTO_NACK_FQ, "SRTO_NACK_FQ", s->nack_fb_fq,
                                 (int)strlen(s->nack_fb_fq) + 1)) < 0)
        return ret;
    SET_TEXT(s->filter, SRTO_PACKETFILTER, "SRTO_PACKETFILTER");
    SET_INT(s->payload_size >= 0, SRTO_PAYLOADSIZE, "SRTO_PAYLOADSIZE", s->payload_size);
    SET_INT(s->reuse_mux >= 0, SRTO_REUSE_MUX, "SRTO_REUSE_MUX", s->reuse_mux);
#undef SET_INT
#undef SET_TEXT
    return 0;
}

/* Bandwidth estimates that SRT lets change on a connected socket; vyxsrt_open sets them once the
   connection stands, in listener mode on the accepted socket. */
static int vyxsrt_set_post_options(URLContext *h, int fd)
{
    VyxsrtContext *s = h->priv_data;
    if (s->inputbw >= 0 &&
        vyxsrt_set_option(h, fd, SRTO_INPUTBW, "SRTO_INPUTBW", &s->inputbw, sizeof(s->inputbw)) < 0)
        return AVERROR(EIO);
    if (s->oheadbw >= 0 && vyxsrt_set_int(h, fd, SRTO_OHEADBW, "SRTO_OHEADBW", s->oheadbw) < 0)
        return AVERROR(EIO);
    return 0;
}

/* Listener mode: accepts one connection, which replaces the listening
 * socket in *fd. */
static int vyxsrt_listen(URLContext *h, int *fd, const struct addrinfo *cur, int64_t open_timeout)
{
    /* On an error before the accept *fd is still the listening socket, so in every case the caller
       has exactly one socket to close. */
    VyxsrtContext *s = h->priv_data;
    int yes = 1, ret, client;

    /* Failure is only logged, as the bind below may succeed without it and reports its own error
       if not. */
    if (srt_setsockopt(*fd, 0, SRTO_REUSEADDR, &yes, sizeof(yes)) < 0)
        av_log(h, AV_LOG_WARNING, "setsockopt(SRTO_REUSEADDR) failed\n");
    if (srt_bind(*fd, cur->ai_addr, (int)cur->ai_addrlen) < 0)
        return vyxsrt_map_error(h);
    if (srt_listen(*fd, 1) < 0)
        return vyxsrt_map_error(h);
    /* A timeout merely starts the next wait, so a listener stays until a peer arrives, an error
       occurs or the interrupt callback ends it. The open timeout does not limit it. */
    do {
        ret = vyxsrt_wait_writable(h, s->eid, *fd, open_timeout, &h->interrupt_callback);
    } while (ret == AVERROR(ETIMEDOUT));
    if (ret < 0)
        return ret;
    client = srt_accept(*fd, NULL, NULL);
    if (client < 0)
        return vyxsrt_map_error(h);
    /* One connection is all a URL context serves, so the listening socket is closed as soon as the
       client is accepted. */
    srt_close(*fd);
    *fd = client;
    if (vyxsrt_socket_nonblock(client, 1) < 0)
        av_log(h, AV_LOG_DEBUG, "vyxsrt_socket_nonblock failed\n");
    return 0;
}

/* Caller and rendezvous mode: the handshake runs inside the connect, which
 * asks the interrupt callback on every pass. 1 when interrupted (the whole
 * open ends), 0 when connected, else a negative error. */
static int vyxsrt_connect(URLContext *h, int fd, const struct addrinfo *cur, const char *shown,
                          int64_t open_timeout, int more)
{
    VyxsrtContext *s = h->priv_data;
    int ret;

    if (vyxsrt_socket_nonblock(fd, 0) < 0)
        av_log(h, AV_LOG_DEBUG, "ff_socket_nonblock failed\n");
    /* Registered only around the connect and removed on success and failure alike, so the callback
       does not keep a pointer to this URL context after the call. */
    srt_setconnectinterrupt(vyxsrt_connect_interrupted, h);
    ret = srt_connect(fd, cur->ai_addr, (int)cur->ai_addrlen);
    srt_setconnectinterrupt(NULL, NULL);
    if (ret >= 0)
        return 0;
    /* Asked before the error is mapped, so that a user's abort ends the whole open and is not
       mistaken for an unreachable address, after which the next one would be tried. */
    if (ff_check_interrupt(&h->interrupt_callback))
        return 1;
    ret = vyxsrt_map_error(h);
    if (ret != AVERROR(EAGAIN))
        return ret;
    /* Reached only when the connect reported that it has not finished; the wait then ends when the
       socket becomes writable. */
    ret = vyxsrt_wait_writable(h, s->eid, fd, open_timeout, &h->interrupt_callback);
    if (ret == AVERROR_EXIT)
        return 1;
    if (ret == 0) {
        char errbuf[128];
        int code = srt_getlasterror(NULL);
        srt_clearlasterror();
        if (!code)
            return 0;
        ret = -code;
        av_strerror(ret, errbuf, sizeof(errbuf));
        if (more)
            av_log(h, AV_LOG_WARNING, "Connection to %s failed (%s), trying next address\n", shown, errbuf);
        else
            av_log(h, AV_LOG_ERROR, "Connection to %s failed: %s\n", shown, errbuf);
    }
    return ret;
}

/* Parses the URL, resolves the host and tries its addresses in turn until one connects. Until the
   very end the socket is held in the local fd, and the fail label releases whatever has been
   acquired by then. That cleanup has to be complete, because FFmpeg does not call url_close for a
   context whose open failed. */
static int vyxsrt_open(URLContext *h, const char *uri, int flags)
{
    VyxsrtContext *s = h->priv_data;
    struct addrinfo hints = { 0 }, *ai = NULL, *cur;
    char proto[16], hostname[1024], path[1024], portstr[10], buf[VYXSRT_NUMBER_MAX + 2];
    char shown[1024];
    const char *query;
    int port, ret, fd = -1;
    int64_t open_timeout;

    /* Set before the first jump to fail, which uses negative values to tell what was never
       created. */
    s->fd = -1;
    s->eid = -1;
    s->open_time = s->last_stats_time = av_gettime_relative();
    s->read_count = 0;
    /* Balanced by one srt_cleanup, either at the fail label or in vyxsrt_close. A failed startup
       returns directly, with nothing to undo. */
    if (srt_startup() < 0)
        return AVERROR_UNKNOWN;
    /* The cast goes through intptr_t so that the 64-bit option value fits the pointer width of a
       32-bit host. */
    s->app_ctx = (AVApplicationContext *)(intptr_t)s->vyxapplication;

    /* The pointer includes the question mark, which av_find_info_tag skips. */
    query = strchr(uri, '?');
    if (query && (ret = vyxsrt_parse_query(h, query)) < 0)
        goto fail;

    s->eid = srt_epoll_create();
    if (s->eid < 0) {
        ret = vyxsrt_map_error(h);
        goto fail;
    }

    av_url_split(proto, sizeof(proto), NULL, 0, hostname, sizeof(hostname), &port, path, sizeof(path), uri);
    if (strcmp(proto, "srt")) {
        ret = AVERROR(EINVAL);
        goto fail;
    }
    /* av_url_split gives -1 for a URL without a port, so a missing port and one outside 1 to 65535
       end here alike. */
    if (port <= 0 || port >= 65536) {
        av_log(h, AV_LOG_ERROR, "Port missing in uri\n");
        ret = AVERROR(EINVAL);
        goto fail;
    }
    /* These keys are read here and not in vyxsrt_parse_query. "timeout" fills the field that the
       option table calls rw_timeout. */
    if (query) {
        if ((ret = vyxsrt_query_value(h, query, "timeout", buf, VYXSRT_NUMBER_MAX)) < 0)
            goto fail;
        if (ret)
            s->rw_timeout = strtoll(buf, NULL, 10);
        if ((ret = vyxsrt_query_value(h, query, "listen_timeout", buf, VYXSRT_NUMBER_MAX)) < 0)
            goto fail;
        if (ret)
            s->listen_timeout = strtoll(buf, NULL, 10);
    }
    /* Five seconds in microseconds, used when no timeout was given. An explicit 0 passes the test
       below and makes vyxsrt_wait_writable wait without a limit. */
    open_timeout = 5000000;
    if (s->rw_timeout >= 0) {
        h->rw_timeout = s->rw_timeout;
        open_timeout = s->rw_timeout;
    }

    snprintf(portstr, sizeof(portstr), "%d", port);
    hints.ai_family = AF_UNSPEC;
    /* SRT runs over UDP, hence datagram addresses. */
    hints.ai_socktype = SOCK_DGRAM;
    if (s->mode == VYXSRT_MODE_LISTENER)
        hints.ai_flags |= AI_PASSIVE;
    ret = getaddrinfo(hostname[0] ? hostname : NULL, portstr, &hints, &ai);
    if (ret) {
        av_log(h, AV_LOG_ERROR, "Failed to resolve hostname %s: %s\n", hostname, gai_strerror(ret));
        ret = AVERROR(EIO);
        goto fail;
    }
    ffp_loggable_url(uri, 0, shown, sizeof(shown));

    ret = AVERROR(EIO);
    /* An attempt that fails leaves its error in ret and continues. When the list is used up,
       control runs on into the fail label and the last address's error is returned. */
    for (cur = ai; cur; cur = cur->ai_next) {
        /* Closes the socket of the previous attempt; the continue statements below rely on this
           and do not close it themselves. */
        if (fd >= 0) {
            srt_close(fd);
            fd = -1;
        }
        fd = srt_socket(cur->ai_family, cur->ai_socktype, 0);
        if (fd < 0) {
            ret = vyxsrt_map_error(h);
            continue;
        }
        if ((ret = vyxsrt_set_pre_options(h, fd)) < 0)
            continue;
        /* Zero or less leaves the default, and a refused size is ignored because the connection
           works without it. */
        if (s->recv_buffer_size > 0)
            srt_setsockopt(fd, 0, SRTO_UDPRCVBUF, &s->recv_buffer_size, sizeof(s->recv_buffer_size));
        if (s->send_buffer_size > 0)
            srt_setsockopt(fd, 0, SRTO_UDPSNDBUF, &s->send_buffer_size, sizeof(s->send_buffer_size));

        /* A listener that fails ends the open at once; only the connecting modes go on to the next
           address. */
        if (s->mode == VYXSRT_MODE_LISTENER) {
            if ((ret = vyxsrt_listen(h, &fd, cur, open_timeout)) < 0)
                goto fail;
        } else {
            if (s->mode == VYXSRT_MODE_RENDEZVOUS && srt_bind(fd, cur->ai_addr, (int)cur->ai_addrlen) < 0) {
                ret = vyxsrt_map_error(h);
                goto fail;
            }
            ret = vyxsrt_connect(h, fd, cur, shown, open_timeout, cur->ai_next != NULL);
            /* 1 means interrupted, so no further address is tried. */
            if (ret == 1) {
                ret = AVERROR_EXIT;
                goto fail;
            }
            if (ret < 0)
                continue;
        }
        if ((ret = vyxsrt_set_post_options(h, fd)) < 0)
            continue;
        /* A writer learns the size in force on the socket, whether it was configured or is a
           default, so that the layer above cuts its data into pieces that fit one message. A size
           of 0 leaves max_packet_size untouched. */
        if (flags & AVIO_FLAG_WRITE) {
            int packet_size = 0, optlen = sizeof(packet_size);
            if (srt_getsockopt(fd, 0, SRTO_PAYLOADSIZE, &packet_size, &optlen) < 0) {
                av_log(h, AV_LOG_ERROR, "failed to get option %s on socket: %s\n", "SRTO_PAYLOADSIZE",
                       srt_getlasterror_str());
                ret = AVERROR(EIO);
                goto fail;
            }
            if (packet_size > 0)
                h->max_packet_size = packet_size;
        }
        h->is_streamed = 1;
        /* From here on the context owns the socket, and vyxsrt_close releases it. */
        s->fd = fd;
        freeaddrinfo(ai);
        return 0;
    }

fail:
    if (fd >= 0)
        srt_close(fd);
    if (ai)
        freeaddrinfo(ai);
    if (s->eid >= 0)
        srt_epoll_release(s->eid);
    s->eid = -1;
    srt_cleanup();
    return ret;
}

/* Receives one message, then checks for a refusal sent by the server, then reports statistics and
   traffic. A failed receive still passes through the statistics step, so reports go on while no
   data arrives. */
static int vyxsrt_read(URLContext *h, uint8_t *buf, int size)
{
    VyxsrtContext *s = h->priv_data;
    int64_t now, interval;
    int ret = srt_recvmsg(s->fd, (char *)buf, size);

    if (ret < 0)
        ret = vyxsrt_map_error(h);
    /* Checked after the receive, so a latched error wins over whatever that call returned. */
    if (s->latched_error)
        return s->latched_error;
    /* A message of exactly 64 bytes that begins with this word is the server's refusal, not media.
       It is turned into a server error and latched, so the player never gets it as stream data and
       later reads fail the same way. */
    if (ret == 64 && !memcmp(buf, "nostreamid", 10)) {
        av_log(h, AV_LOG_ERROR, "srt nostreamid  %d \n", ret);
        s->latched_error = AVERROR_HTTP_SERVER_ERROR;
        return s->latched_error;
    }
    now = av_gettime_relative();
    if (ret > 0)
        s->read_count++;
    /* A read 0.4 s after the open uses the gap of 150 ms, one after 3 s the gap of a full second. */
    interval = now - s->open_time >= VYXSRT_STATS_US ? VYXSRT_STATS_US : VYXSRT_STATS_FIRST_SECOND_US;
    /* The first successful read reports at once, without waiting for the gap. The final argument
       of srt_bstats clears the interval counters, so each record covers the time since the one
       before it. */
    if (s->read_count == 1 || now - s->last_stats_time > interval) {
        CBytePerfMon perf;
        /* A broken or closed socket fills nothing: no event then. */
        if (srt_bstats(s->fd, &perf, 1) == 0)
            av_application_on_srt_event(s->app_ctx, &perf);
        /* Without this step a failing read right after the first message would find the count
           still at 1 and report again at once. */
        if (s->read_count == 1)
            s->read_count = 2;
        /* Moved on even when no statistics were available, so a broken socket is asked once per
           gap and not at every read. */
        s->last_stats_time = now;
    }
    if (ret > 0)
        av_application_did_io_tcp_read(s->app_ctx, h, ret, 0, 0);
    return ret;
}

/* Sends the buffer as one message, so size must not exceed the max_packet_size set by vyxsrt_open.
   A nonblocking context skips the wait and gets the send's own result. */
static int vyxsrt_write(URLContext *h, const uint8_t *buf, int size)
{
    VyxsrtContext *s = h->priv_data;
    int ret;

    if (!(h->flags & AVIO_FLAG_NONBLOCK)) {
        ret = vyxsrt_wait_writable(h, s->eid, s->fd, h->rw_timeout, &h->interrupt_callback);
        if (ret)
            return ret;
    }
    /* A time to live of -1 means the message never expires unsent, and 0 lets the peer deliver it
       out of order. */
    ret = srt_sendmsg(s->fd, (const char *)buf, size, -1, 0);
    if (ret < 0)
        ret = vyxsrt_map_error(h);
    return ret;
}

/* Called only after a successful open. The socket and the epoll set go before srt_cleanup, which
   gives back the srt_startup of vyxsrt_open. */
static int vyxsrt_close(URLContext *h)
{
    VyxsrtContext *s = h->priv_data;
    s->latched_error = 0;
    srt_close(s->fd);
    srt_epoll_release(s->eid);
    srt_cleanup();
    return 0;
}

/* The number is an SRT socket id and not a descriptor of the system, so poll or select cannot be
   used on it. */
static int vyxsrt_get_file_handle(URLContext *h)
{
    VyxsrtContext *s = h->priv_data;
    return s->fd;
}

static const AVClass vyxsrt_class = {
    .class_name = "vyxsrt",
    .item_name  = av_default_item_name,
    .option     = vyxsrt_options,
    .version    = LIBAVUTIL_VERSION_INT,
};

/* The name is the scheme by which FFmpeg picks this protocol, and vyxsrt_open compares against the
   same text. Because priv_data_class is set, FFmpeg fills in the option defaults before url_open
   runs. */
URLProtocol ff_vyxsrt_protocol = {
    .name                = "srt",
    .url_open            = vyxsrt_open,
    .url_read            = vyxsrt_read,
    .url_write           = vyxsrt_write,
    .url_close           = vyxsrt_close,
    .url_get_file_handle = vyxsrt_get_file_handle,
    .priv_data_size      = sizeof(VyxsrtContext),
    .priv_data_class     = &vyxsrt_class,
    .flags               = URL_PROTOCOL_FLAG_NETWORK,
};
