/*
 * Application hook context: lets the network protocols report what they do
 * to the embedding player through a set of callbacks.
 *
 * This file is part of FFmpeg.
 *
 * FFmpeg is free software; you can redistribute it and/or
 * modify it under the terms of the GNU Lesser General Public
 * License as published by the Free Software Foundation; either
 * version 2.1 of the License, or (at your option) any later version.
 *
 * FFmpeg is distributed in the hope that it will be useful,
 * but WITHOUT ANY WARRANTY; without even the implied warranty of
 * MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the GNU
 * Lesser General Public License for more details.
 *
 * You should have received a copy of the GNU Lesser General Public
 * License along with FFmpeg; if not, write to the Free Software
 * Foundation, Inc., 51 Franklin Street, Fifth Floor, Boston, MA 02110-1301 USA
 */

#ifndef AVFORMAT_APPLICATION_H
#define AVFORMAT_APPLICATION_H

#include <stddef.h>
#include <stdint.h>

struct addrinfo;

/*
 * Every record below is a fixed binary layout shared with the player and its
 * host bridge: integers little-endian as stored by the CPU, pointers 8 bytes,
 * texts NUL-terminated inside their field. The layouts are checked at compile
 * time in application.c. Senders zero a record before filling it and cut
 * every text at the bound of its field.
 */

/* Event ids passed to the event callback. */
#define AVAPP_EVENT_WILL_HTTP_OPEN          1       /* AVAppHttpRecord */
#define AVAPP_EVENT_DID_HTTP_OPEN           2       /* AVAppHttpRecord */
#define AVAPP_EVENT_WILL_HTTP_SEEK          3       /* AVAppHttpRecord */
#define AVAPP_EVENT_DID_HTTP_SEEK           4       /* AVAppHttpRecord */
#define AVAPP_EVENT_WILL_DNS_OPEN           5       /* AVAppDnsRecord */
#define AVAPP_EVENT_DID_DNS_OPEN            6       /* AVAppDnsRecord */
#define AVAPP_EVENT_URL_CHANGED             7       /* AVAppUrlChangedRecord */
#define AVAPP_EVENT_FIND_STREAM_INFO        8       /* AVAppStreamInfoRecord */
#define AVAPP_EVENT_IO_STATUS               10      /* AVAppIoStatusRecord */
#define AVAPP_EVENT_ASYNC_STATISTIC         0x11000 /* AVAppAsyncStatisticRecord */
#define AVAPP_EVENT_ASYNC_READ_SPEED        0x11001 /* AVAppAsyncReadSpeedRecord */
#define AVAPP_EVENT_IO_TRAFFIC              0x12204 /* AVAppIoTrafficRecord */
#define AVAPP_EVENT_SRT_STATISTIC           0x12205 /* SRT CBytePerfMon, 456 bytes */

/* Control events: a nonzero answer of the event callback ends the TCP open. */
#define AVAPP_CTRL_WILL_TCP_OPEN            0x20001 /* AVAppTcpRecord */
#define AVAPP_CTRL_DID_TCP_OPEN             0x20002 /* AVAppTcpRecord */

/* Record sizes, as passed in the size argument of the event callback. */
#define AVAPP_HTTP_RECORD_SIZE              4152
#define AVAPP_TCP_RECORD_SIZE               224
#define AVAPP_DNS_RECORD_SIZE               1256
#define AVAPP_IO_TRAFFIC_RECORD_SIZE        24
#define AVAPP_ASYNC_STATISTIC_RECORD_SIZE   32
#define AVAPP_ASYNC_READ_SPEED_RECORD_SIZE  32
#define AVAPP_URL_CHANGED_RECORD_SIZE       16
#define AVAPP_STREAM_INFO_RECORD_SIZE       24
#define AVAPP_IO_STATUS_RECORD_SIZE         16
#define AVAPP_IO_CONTROL_RECORD_SIZE        4152
#define AVAPP_SRT_STATISTIC_SIZE            456
#define AVAPP_DNS_QUERY_RECORD_SIZE         4216
#define AVAPP_QUERY_RECORD_SIZE             2080
#define AVAPP_KEYFRAME_TEXT_SIZE            1024

/* Connection kinds of av_application_did_io_tcp_read(). */
#define AVAPP_IO_KIND_DASH_AUDIO            1
#define AVAPP_IO_KIND_DASH_VIDEO            2
#define AVAPP_IO_KIND_OTHER                 3

/* AVAppDnsRecord.source */
#define AVAPP_DNS_SOURCE_NUMERIC_HOST       0
#define AVAPP_DNS_SOURCE_RESOLVED           1
#define AVAPP_DNS_SOURCE_CACHE              2

/* AVAppDnsQueryRecord.type */
#define AVAPP_DNS_QUERY_WILL                1
#define AVAPP_DNS_QUERY_DID                 2

/* AVAppQueryRecord.query_type */
#define AVAPP_QUERY_DNS                     1
#define AVAPP_QUERY_PLAYBACK_RATE           2

/* Codes passed to the RTMP callback. */
#define AVAPP_RTMP_FIRST_VIDEO_PACKET       1
#define AVAPP_RTMP_FIRST_AUDIO_PACKET       2

/* Events 1 to 4: HTTP open and seek (4152 bytes). */
typedef struct AVAppHttpRecord {
    void   *obj;            /* URL context of the HTTP connection */
    char    url[4096];
    int64_t offset;         /* seek events only */
    int32_t error;          /* did events: 0 or a negative error code */
    int32_t http_code;      /* did events */
    int64_t filesize;       /* did-open only; -1 when unknown */
    int64_t start_time;     /* wall clock, microseconds */
    int64_t end_time;       /* did events; wall clock, microseconds */
    int64_t reserved;
} AVAppHttpRecord;

/* Events 0x20001 and 0x20002: TCP connect (224 bytes). */
typedef struct AVAppTcpRecord {
    int32_t error;          /* 0 when connected, else the connect error */
    int32_t family;         /* AF_INET (2), AF_INET6 (10) or 0 */
    char    ip[196];        /* numeric peer address, empty unless connected */
    int32_t port;           /* peer port, host byte order */
    int32_t fd;
    int32_t is_audio;       /* "dash_audio_tcp" of the connection */
    int64_t duration;       /* connect time, milliseconds */
} AVAppTcpRecord;

/* Events 5 and 6: host lookup (1256 bytes). */
typedef struct AVAppDnsRecord {
    char    host[1024];
    char    ip[208];        /* numeric address about to be tried */
    int64_t dns_time;       /* lookup time, milliseconds */
    int32_t source;         /* AVAPP_DNS_SOURCE_* */
    int32_t is_audio;
    int32_t error;          /* 0, -2004 or -2005 */
    int32_t family;         /* 2, 10 or 0 */
} AVAppDnsRecord;

/* Event 0x12204: one socket read (24 bytes). Exactly one backlog slot holds
 * a value, the other two hold -1. */
typedef struct AVAppIoTrafficRecord {
    void   *obj;            /* URL context of the reading protocol */
    int32_t bytes;          /* at least 1 */
    int32_t dash_audio_backlog;
    int32_t dash_video_backlog;
    int32_t other_backlog;
} AVAppIoTrafficRecord;

/* Event 0x11000: asynchronous cache statistics (32 bytes). */
typedef struct AVAppAsyncStatisticRecord {
    int64_t size;           /* the caller's, not read by the player */
    int64_t buf_backwards;
    int64_t buf_forwards;
    int64_t buf_capacity;
} AVAppAsyncStatisticRecord;

/* Event 0x11001: the caller's 32 bytes, passed through. */
typedef struct AVAppAsyncReadSpeedRecord {
    int64_t value[4];
} AVAppAsyncReadSpeedRecord;

/* Event 7 (16 bytes). */
typedef struct AVAppUrlChangedRecord {
    int64_t reserved;       /* 0 */
    int32_t second;         /* second argument of the call */
    int32_t first;          /* first argument of the call */
} AVAppUrlChangedRecord;

/* Event 8 (24 bytes). */
typedef struct AVAppStreamInfoRecord {
    int64_t reserved;       /* 0 */
    void   *ptr;
    int32_t value;
    int32_t padding;        /* 0 */
} AVAppStreamInfoRecord;

/* Event 10: the caller's 16 bytes, passed through. */
typedef struct AVAppIoStatusRecord {
    int64_t value[2];
} AVAppIoStatusRecord;

/* IO control events chosen by the caller (4152 bytes). */
typedef struct AVAppIoControlRecord {
    int64_t caller0;        /* the caller's, not read */
    char    url[4096];      /* the application may replace it (4095 bytes at most) */
    int32_t segment_index;
    int32_t caller1;        /* the caller's, not read */
    int32_t retry_counter;
    int32_t is_handled;     /* set by the host bridge: 1 handled, else 0 */
    int64_t caller2[4];     /* the caller's, not read */
} AVAppIoControlRecord;

/* Record of the DNS callback (4216 bytes). */
typedef struct AVAppDnsQueryRecord {
    int32_t type;           /* AVAPP_DNS_QUERY_* */
    int32_t reserved[3];
    int32_t error;          /* type 2 */
    char    host[4096];
    int32_t family;         /* type 2 */
    char    ip[96];         /* type 2; empty when none */
} AVAppDnsQueryRecord;

/* Record of the query callback (2080 bytes): question, then answer. */
typedef struct AVAppQueryRecord {
    int32_t query_type;     /* AVAPP_QUERY_* */
    int32_t query_int1;
    int32_t query_int2;
    int32_t query_int3;
    char    query_arg[1024];
    int32_t answered;       /* nonzero once the application answers */
    int32_t answer_int1;
    int32_t answer_int2;
    int32_t answer_int3;
    char    answer_arg[1024];
} AVAppQueryRecord;

typedef struct AVApplicationContext AVApplicationContext;

/* Main event callback: event id, record, record size; returns the answer. */
typedef int  (*AVAppEventCallback)(AVApplicationContext *h, int event_type,
                                   void *obj, size_t size);
typedef void (*AVAppDnsEventCallback)(AVApplicationContext *h,
                                      AVAppDnsQueryRecord *event);
/* text points to a buffer of AVAPP_KEYFRAME_TEXT_SIZE bytes */
typedef void (*AVAppKeyframeDecodeCallback)(AVApplicationContext *h,
                                            char *text);
typedef void (*AVAppRtmpEventCallback)(AVApplicationContext *h,
                                       int32_t *code);
/* answers by writing into the record */
typedef void (*AVAppQueryCallback)(AVApplicationContext *h,
                                   AVAppQueryRecord *query);
/* port in host byte order */
typedef void (*AVAppTcpConnectedCallback)(AVApplicationContext *h, int error,
                                          int family, const char *ip,
                                          int port);

/*
 * One context per player, filled completely before it is handed to the
 * input and only read afterwards; it has no lock. A null callback means the
 * hook is not installed.
 */
struct AVApplicationContext {
    void *reserved0;                        /* always NULL */
    void *opaque;                           /* the player */
    int32_t dash_audio_recv_buffer_size;    /* applied when 1 or more */
    int32_t dash_video_recv_buffer_size;    /* applied when 1 or more */
    void *reserved1;
    AVAppEventCallback          func_on_app_event;
    void *reserved2;
    AVAppDnsEventCallback       func_on_dns_event;
    AVAppKeyframeDecodeCallback func_did_keyframe_decode;
    AVAppRtmpEventCallback      func_on_rtmp_event;
    AVAppQueryCallback          func_on_app_query;
    void *reserved3;
    AVAppTcpConnectedCallback   func_did_tcp_connect_ip_port;
    void *reserved4[2];
};

/* Allocates a zeroed context holding opaque; 0 or AVERROR(ENOMEM), in which
 * case *ph is not written. */
int  av_application_alloc(AVApplicationContext **ph, void *opaque);
int  av_application_open(AVApplicationContext **ph, void *opaque);
void av_application_close(AVApplicationContext *h);
void av_application_closep(AVApplicationContext **ph);

/*
 * Senders. Each one does nothing (and returns 0 where it returns a value)
 * when the context or the callback it needs is missing.
 */
int  av_application_on_http_event(AVApplicationContext *h, int event_type,
                                  AVAppHttpRecord *event);
void av_application_will_http_open(AVApplicationContext *h, void *obj,
                                   const char *url,
                                   int64_t start_time, int64_t end_time);
void av_application_did_http_open(AVApplicationContext *h, void *obj,
                                  const char *url, int error, int http_code,
                                  int64_t filesize,
                                  int64_t start_time, int64_t end_time);
void av_application_will_http_seek(AVApplicationContext *h, void *obj,
                                   const char *url, int64_t offset,
                                   int64_t start_time, int64_t end_time);
void av_application_did_http_seek(AVApplicationContext *h, void *obj,
                                  const char *url, int64_t offset,
                                  int error, int http_code,
                                  int64_t start_time, int64_t end_time);

void av_application_on_io_traffic(AVApplicationContext *h,
                                  AVAppIoTrafficRecord *event);
/* kind: AVAPP_IO_KIND_*; any other value fills the third backlog slot */
void av_application_did_io_tcp_read(AVApplicationContext *h, void *obj,
                                    int bytes, int backlog, int kind);

int  av_application_on_io_control(AVApplicationContext *h, int event_type,
                                  AVAppIoControlRecord *control);

int  av_application_on_tcp_will_open(AVApplicationContext *h, int family);
/* Fills the caller's record (adding the peer address and port of a
 * connected socket) and sends AVAPP_CTRL_DID_TCP_OPEN; returns the answer. */
int  av_application_on_tcp_did_open(AVApplicationContext *h, int error,
                                    int fd, AVAppTcpRecord *tcp, int is_audio,
                                    int family, int64_t duration);
void av_application_did_tcp_connect_ip_port(AVApplicationContext *h,
                                            int error, int family,
                                            const char *ip, int port);

void av_application_on_async_statistic(AVApplicationContext *h,
                                       AVAppAsyncStatisticRecord *statistic);
void av_application_on_async_read_speed(AVApplicationContext *h,
                                        AVAppAsyncReadSpeedRecord *speed);

void av_application_on_dns_will_open(AVApplicationContext *h,
                                     const char *hostname);
void av_application_on_dns_did_open(AVApplicationContext *h,
                                    const char *hostname, const char *ip,
                                    int source, int64_t dns_time,
                                    int is_audio, int family, int error);

void av_application_on_url_changed(AVApplicationContext *h,
                                   int first, int second);
void av_application_on_vyx_find_stream_info(AVApplicationContext *h,
                                            void *ptr, int value);
void av_application_on_io_status(AVApplicationContext *h,
                                 AVAppIoStatusRecord *status);
/* stats: a 456-byte SRT CBytePerfMon, passed through unchanged */
void av_application_on_srt_event(AVApplicationContext *h, void *stats);

void av_application_on_dns_event(AVApplicationContext *h,
                                 AVAppDnsQueryRecord *event);
void av_application_will_dns_query(AVApplicationContext *h,
                                   const char *hostname);
void av_application_did_dns_query(AVApplicationContext *h,
                                  const char *hostname, int error,
                                  int family, const char *ip);
void av_application_did_dns_addrinfo(AVApplicationContext *h,
                                     const char *hostname,
                                     struct addrinfo *res);

void av_application_did_keyframe_decode(AVApplicationContext *h,
                                        const char *text);

void av_application_on_rtmp_event(AVApplicationContext *h, int32_t *code);
void av_application_rtmp_did_recv_1st_vpacket(AVApplicationContext *h);
void av_application_rtmp_did_recv_1st_apacket(AVApplicationContext *h);

void av_application_query(AVApplicationContext *h, AVAppQueryRecord *query);
/* *answer: the first integer answer when answered, else 0 */
void av_application_query_dns(AVApplicationContext *h, const char *hostname,
                              int32_t *answer);
/* *rate: the first integer answer * 0.001 when answered, else 1.0 */
void av_application_query_playback_rate(AVApplicationContext *h, int arg,
                                        float *rate);

#endif /* AVFORMAT_APPLICATION_H */
