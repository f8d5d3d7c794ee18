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

#include <stddef.h>
#include <string.h>

#include "libavutil/avstring.h"
#include "libavutil/error.h"
#include "libavutil/mem.h"
#include "network.h"
#include "application.h"

/*
 * The records are read by the player and its host bridge at fixed byte
 * offsets; any change of layout breaks them, so pin every field here.
 */
#define APP_ASSERT_OFFSET(type, field, off) \
    _Static_assert(offsetof(type, field) == (off), #type "." #field " must be at offset " #off)
/* Also takes a member expression such as ((T *)0)->url: sizeof does not evaluate its operand, so
   the null pointer is never followed. */
#define APP_ASSERT_SIZE(type, size) \
    _Static_assert(sizeof(type) == (size), #type " must be " #size " bytes")

/* A build with 4-byte pointers stops here, since obj would shrink and the fields behind it would
   move. */
_Static_assert(sizeof(void *) == 8, "records assume 8-byte pointers");
_Static_assert(sizeof(float) == 4, "playback rate answer is a 32-bit float");

/* The text field ends at 8 + 4096 = 4104, a multiple of 8, so offset follows without a hole. The
   last field ends at 4144 + 8 = 4152, so there is no tail padding either. */
APP_ASSERT_SIZE(AVAppHttpRecord, AVAPP_HTTP_RECORD_SIZE);
APP_ASSERT_OFFSET(AVAppHttpRecord, obj,        0);
APP_ASSERT_OFFSET(AVAppHttpRecord, url,        8);
APP_ASSERT_OFFSET(AVAppHttpRecord, offset,     4104);
APP_ASSERT_OFFSET(AVAppHttpRecord, error,      4112);
APP_ASSERT_OFFSET(AVAppHttpRecord, http_code,  4116);
APP_ASSERT_OFFSET(AVAppHttpRecord, filesize,   4120);
APP_ASSERT_OFFSET(AVAppHttpRecord, start_time, 4128);
APP_ASSERT_OFFSET(AVAppHttpRecord, end_time,   4136);
APP_ASSERT_OFFSET(AVAppHttpRecord, reserved,   4144);
APP_ASSERT_SIZE(((AVAppHttpRecord *)0)->url, 4096);

/* The 196-byte ip ends at 204, which keeps port aligned to 4 and lets duration land on 216.
   Resizing ip shifts everything after it. */
APP_ASSERT_SIZE(AVAppTcpRecord, AVAPP_TCP_RECORD_SIZE);
APP_ASSERT_OFFSET(AVAppTcpRecord, error,    0);
APP_ASSERT_OFFSET(AVAppTcpRecord, family,   4);
APP_ASSERT_OFFSET(AVAppTcpRecord, ip,       8);
APP_ASSERT_OFFSET(AVAppTcpRecord, port,     204);
APP_ASSERT_OFFSET(AVAppTcpRecord, fd,       208);
APP_ASSERT_OFFSET(AVAppTcpRecord, is_audio, 212);
APP_ASSERT_OFFSET(AVAppTcpRecord, duration, 216);
APP_ASSERT_SIZE(((AVAppTcpRecord *)0)->ip, 196);

/* host and ip together take 1232 bytes, a multiple of 8, so the 64-bit dns_time needs no padding
   in front. */
APP_ASSERT_SIZE(AVAppDnsRecord, AVAPP_DNS_RECORD_SIZE);
APP_ASSERT_OFFSET(AVAppDnsRecord, host,     0);
APP_ASSERT_OFFSET(AVAppDnsRecord, ip,       1024);
APP_ASSERT_OFFSET(AVAppDnsRecord, dns_time, 1232);
APP_ASSERT_OFFSET(AVAppDnsRecord, source,   1240);
APP_ASSERT_OFFSET(AVAppDnsRecord, is_audio, 1244);
APP_ASSERT_OFFSET(AVAppDnsRecord, error,    1248);
APP_ASSERT_OFFSET(AVAppDnsRecord, family,   1252);
APP_ASSERT_SIZE(((AVAppDnsRecord *)0)->host, 1024);
APP_ASSERT_SIZE(((AVAppDnsRecord *)0)->ip, 208);

APP_ASSERT_SIZE(AVAppIoTrafficRecord, AVAPP_IO_TRAFFIC_RECORD_SIZE);
APP_ASSERT_OFFSET(AVAppIoTrafficRecord, obj,                0);
APP_ASSERT_OFFSET(AVAppIoTrafficRecord, bytes,              8);
APP_ASSERT_OFFSET(AVAppIoTrafficRecord, dash_audio_backlog, 12);
APP_ASSERT_OFFSET(AVAppIoTrafficRecord, dash_video_backlog, 16);
APP_ASSERT_OFFSET(AVAppIoTrafficRecord, other_backlog,      20);

APP_ASSERT_SIZE(AVAppAsyncStatisticRecord, AVAPP_ASYNC_STATISTIC_RECORD_SIZE);
APP_ASSERT_OFFSET(AVAppAsyncStatisticRecord, size,          0);
APP_ASSERT_OFFSET(AVAppAsyncStatisticRecord, buf_backwards, 8);
APP_ASSERT_OFFSET(AVAppAsyncStatisticRecord, buf_forwards,  16);
APP_ASSERT_OFFSET(AVAppAsyncStatisticRecord, buf_capacity,  24);
/* The record is a single array, so its size alone fixes the layout. */
APP_ASSERT_SIZE(AVAppAsyncReadSpeedRecord, AVAPP_ASYNC_READ_SPEED_RECORD_SIZE);

/* second lies before first in memory, the reverse of the argument order of
   av_application_on_url_changed(). */
APP_ASSERT_SIZE(AVAppUrlChangedRecord, AVAPP_URL_CHANGED_RECORD_SIZE);
APP_ASSERT_OFFSET(AVAppUrlChangedRecord, reserved, 0);
APP_ASSERT_OFFSET(AVAppUrlChangedRecord, second,   8);
APP_ASSERT_OFFSET(AVAppUrlChangedRecord, first,    12);

/* The explicit padding field takes up the 4 bytes that alignment would add after value, so zeroing
   or setting the record covers them by name. */
APP_ASSERT_SIZE(AVAppStreamInfoRecord, AVAPP_STREAM_INFO_RECORD_SIZE);
APP_ASSERT_OFFSET(AVAppStreamInfoRecord, reserved, 0);
APP_ASSERT_OFFSET(AVAppStreamInfoRecord, ptr,      8);
APP_ASSERT_OFFSET(AVAppStreamInfoRecord, value,    16);
APP_ASSERT_OFFSET(AVAppStreamInfoRecord, padding,  20);

APP_ASSERT_SIZE(AVAppIoStatusRecord, AVAPP_IO_STATUS_RECORD_SIZE);

/* is_handled ends at 4120, already a multiple of 8, so caller2 starts there and its 32 bytes end
   the record at 4152. */
APP_ASSERT_SIZE(AVAppIoControlRecord, AVAPP_IO_CONTROL_RECORD_SIZE);
APP_ASSERT_OFFSET(AVAppIoControlRecord, caller0,       0);
APP_ASSERT_OFFSET(AVAppIoControlRecord, url,           8);
APP_ASSERT_OFFSET(AVAppIoControlRecord, segment_index, 4104);
APP_ASSERT_OFFSET(AVAppIoControlRecord, caller1,       4108);
APP_ASSERT_OFFSET(AVAppIoControlRecord, retry_counter, 4112);
APP_ASSERT_OFFSET(AVAppIoControlRecord, is_handled,    4116);
APP_ASSERT_OFFSET(AVAppIoControlRecord, caller2,       4120);
APP_ASSERT_SIZE(((AVAppIoControlRecord *)0)->url, 4096);

/* Its widest field has 4 bytes, so host may start at 20; ip runs from 4120 to 4216. */
APP_ASSERT_SIZE(AVAppDnsQueryRecord, AVAPP_DNS_QUERY_RECORD_SIZE);
APP_ASSERT_OFFSET(AVAppDnsQueryRecord, type,     0);
APP_ASSERT_OFFSET(AVAppDnsQueryRecord, reserved, 4);
APP_ASSERT_OFFSET(AVAppDnsQueryRecord, error,    16);
APP_ASSERT_OFFSET(AVAppDnsQueryRecord, host,     20);
APP_ASSERT_OFFSET(AVAppDnsQueryRecord, family,   4116);
APP_ASSERT_OFFSET(AVAppDnsQueryRecord, ip,       4120);
APP_ASSERT_SIZE(((AVAppDnsQueryRecord *)0)->host, 4096);
APP_ASSERT_SIZE(((AVAppDnsQueryRecord *)0)->ip, 96);

/* The question fills bytes 0 to 1039 and the answer 1040 to 2079. Both halves have the same shape:
   four integers, then a 1024-byte text. */
APP_ASSERT_SIZE(AVAppQueryRecord, AVAPP_QUERY_RECORD_SIZE);
APP_ASSERT_OFFSET(AVAppQueryRecord, query_type,  0);
APP_ASSERT_OFFSET(AVAppQueryRecord, query_int1,  4);
APP_ASSERT_OFFSET(AVAppQueryRecord, query_int2,  8);
APP_ASSERT_OFFSET(AVAppQueryRecord, query_int3,  12);
APP_ASSERT_OFFSET(AVAppQueryRecord, query_arg,   16);
APP_ASSERT_OFFSET(AVAppQueryRecord, answered,    1040);
APP_ASSERT_OFFSET(AVAppQueryRecord, answer_int1, 1044);
APP_ASSERT_OFFSET(AVAppQueryRecord, answer_int2, 1048);
APP_ASSERT_OFFSET(AVAppQueryRecord, answer_int3, 1052);
APP_ASSERT_OFFSET(AVAppQueryRecord, answer_arg,  1056);

/* Of the context only the first field is pinned, so these checks don't catch a reordering of its
   other fields or callbacks. */
APP_ASSERT_OFFSET(AVApplicationContext, reserved0, 0);

/* Family as the records carry it: 2 for IPv4, 10 for IPv6, 0 otherwise. */
static int app_family(int family)
{
    /* Platforms number AF_INET6 differently, so the constants are translated instead of being
       copied into the record. */
    if (family == AF_INET)
        return 2;
    if (family == AF_INET6)
        return 10;
    return 0;
}

/* Zeroing leaves each callback null, so the senders do nothing until the owner installs hooks. ph
   itself must not be null, as it is written without a check. */
int av_application_alloc(AVApplicationContext **ph, void *opaque)
{
    AVApplicationContext *h = av_mallocz(sizeof(*h));
    if (!h)
        return AVERROR(ENOMEM);
    h->opaque = opaque;
    *ph = h;
    return 0;
}

/* Same result as av_application_alloc(), so one of the two is enough and either context is
   released by the same close functions. */
int av_application_open(AVApplicationContext **ph, void *opaque)
{
    return av_application_alloc(ph, opaque);
}

/* Frees the context alone; opaque remains the caller's to release. A null h is accepted, and the
   caller's own pointer keeps its old value. */
void av_application_close(AVApplicationContext *h)
{
    av_free(h);
}

/* Unlike av_application_close(), this also sets the caller's pointer to null, so a repeated call
   finds nothing to free. */
void av_application_closep(AVApplicationContext **ph)
{
    if (!ph)
        return;
    av_freep(ph);
}

/* Calls the event callback; 0 when it is not installed. */
static int app_send(AVApplicationContext *h, int event_type, void *obj,
                    size_t size)
{
    /* For the TCP control events this 0 reads as permission to go on, so a player without the hook
       doesn't block connections. */
    if (!h || !h->func_on_app_event)
        return 0;
    /* obj is handed over by pointer, so the callback can write into the record and the sender sees
       the change on return. The record must hold at least size bytes. */
    return h->func_on_app_event(h, event_type, obj, size);
}

/* event_type is not checked against the HTTP ids; the caller must pick one that carries this
   record. */
int av_application_on_http_event(AVApplicationContext *h, int event_type,
                                 AVAppHttpRecord *event)
{
    if (!event)
        return 0;
    return app_send(h, event_type, event, sizeof(*event));
}

/* Reports that an HTTP open is about to start. The record lives on this function's stack, so the
   callback must copy what it wants to keep. */
void av_application_will_http_open(AVApplicationContext *h, void *obj,
                                   const char *url,
                                   int64_t start_time, int64_t end_time)
{
    AVAppHttpRecord event;

    /* app_send() repeats the hook test, but testing here first avoids zeroing and filling over 4
       KB when nobody listens. */
    if (!h || !h->func_on_app_event || !obj || !url)
        return;
    /* Clears the unset fields and the bytes behind the URL's terminator too, so no stack contents
       reach the player. */
    memset(&event, 0, sizeof(event));
    event.obj        = obj;
    /* Copies at most 4095 bytes and a terminator; a longer URL arrives cut. */
    av_strlcpy(event.url, url, sizeof(event.url));
    event.start_time = start_time;
    event.end_time   = end_time;
    /* The callback's answer is dropped here, so an HTTP open can't be refused through this event. */
    av_application_on_http_event(h, AVAPP_EVENT_WILL_HTTP_OPEN, &event);
}

/* Counterpart of the will-open report, with the outcome added. offset stays 0 because it belongs
   to the seek events. */
void av_application_did_http_open(AVApplicationContext *h, void *obj,
                                  const char *url, int error, int http_code,
                                  int64_t filesize,
                                  int64_t start_time, int64_t end_time)
{
    AVAppHttpRecord event;

    if (!h || !h->func_on_app_event || !obj || !url)
        return;
    memset(&event, 0, sizeof(event));
    event.obj        = obj;
    av_strlcpy(event.url, url, sizeof(event.url));
    event.error      = error;
    event.http_code  = http_code;
    event.filesize   = filesize;
    event.start_time = start_time;
    event.end_time   = end_time;
    av_application_on_http_event(h, AVAPP_EVENT_DID_HTTP_OPEN, &event);
}

/* Error, HTTP code and file size stay 0, as the seek has no outcome yet. */
void av_application_will_http_seek(AVApplicationContext *h, void *obj,
                                   const char *url, int64_t offset,
                                   int64_t start_time, int64_t end_time)
{
    AVAppHttpRecord event;

    if (!h || !h->func_on_app_event || !obj || !url)
        return;
    memset(&event, 0, sizeof(event));
    event.obj        = obj;
    av_strlcpy(event.url, url, sizeof(event.url));
    event.offset     = offset;
    event.start_time = start_time;
    event.end_time   = end_time;
    av_application_on_http_event(h, AVAPP_EVENT_WILL_HTTP_SEEK, &event);
}

/* Repeats the target offset beside the result, so the player can match it with the announced seek.
   filesize is not passed in and stays 0. */
void av_application_did_http_seek(AVApplicationContext *h, void *obj,
                                  const char *url, int64_t offset,
                                  int error, int http_code,
                                  int64_t start_time, int64_t end_time)
{
    AVAppHttpRecord event;

    if (!h || !h->func_on_app_event || !obj || !url)
        return;
    memset(&event, 0, sizeof(event));
    event.obj        = obj;
    av_strlcpy(event.url, url, sizeof(event.url));
    event.offset     = offset;
    event.error      = error;
    event.http_code  = http_code;
    event.start_time = start_time;
    event.end_time   = end_time;
    av_application_on_http_event(h, AVAPP_EVENT_DID_HTTP_SEEK, &event);
}

void av_application_on_io_traffic(AVApplicationContext *h,
                                  AVAppIoTrafficRecord *event)
{
    if (!event)
        return;
    app_send(h, AVAPP_EVENT_IO_TRAFFIC, event, sizeof(*event));
}

/* Builds the traffic record for one successful read and sends it through
   av_application_on_io_traffic(). */
void av_application_did_io_tcp_read(AVApplicationContext *h, void *obj,
                                    int bytes, int backlog, int kind)
{
    AVAppIoTrafficRecord event;

    /* End of file, errors and empty reads have no byte count to report, so values below 1 are
       dropped. */
    if (!h || !h->func_on_app_event || !obj || bytes < 1)
        return;
    memset(&event, 0, sizeof(event));
    event.obj                = obj;
    event.bytes              = bytes;
    /* All three slots start at -1 so that a real backlog of 0 can be told from an unused slot.
       Kind 1 with a backlog of 4096 gives 4096, -1, -1. */
    event.dash_audio_backlog = -1;
    event.dash_video_backlog = -1;
    event.other_backlog      = -1;
    switch (kind) {
    case AVAPP_IO_KIND_DASH_AUDIO: event.dash_audio_backlog = backlog; break;
    case AVAPP_IO_KIND_DASH_VIDEO: event.dash_video_backlog = backlog; break;
    default:                       event.other_backlog      = backlog; break;
    }
    av_application_on_io_traffic(h, &event);
}

/* The callback works on the caller's own record, so a replaced URL and is_handled are there to
   read once this returns. */
int av_application_on_io_control(AVApplicationContext *h, int event_type,
                                 AVAppIoControlRecord *control)
{
    if (!control)
        return 0;
    return app_send(h, event_type, control, sizeof(*control));
}

/* Asks before a connect, when the family is all that is known; address, port and descriptor stay
   empty. The callback's answer goes back to the caller. */
int av_application_on_tcp_will_open(AVApplicationContext *h, int family)
{
    AVAppTcpRecord tcp;

    if (!h || !h->func_on_app_event)
        return 0;
    memset(&tcp, 0, sizeof(tcp));
    tcp.family = app_family(family);
    return app_send(h, AVAPP_CTRL_WILL_TCP_OPEN, &tcp, sizeof(tcp));
}

int av_application_on_tcp_did_open(AVApplicationContext *h, int error,
                                   int fd, AVAppTcpRecord *tcp, int is_audio,
                                   int family, int64_t duration)
{
    AVAppTcpRecord local;
    struct sockaddr_storage peer;
    socklen_t peer_len = sizeof(peer);
    int text_written = 0;

    /* Without the main event callback nothing below runs, so the separate address callback is not
       reached from here even if it is installed. */
    if (!h || !h->func_on_app_event)
        return 0;
    /* A caller's record is not zeroed here: whatever ip and port it already holds remains if the
       peer lookup below gives nothing. The stand-by local record starts out empty. */
    if (!tcp) {
        memset(&local, 0, sizeof(local));
        tcp = &local;
    }

    /* The caller's family is a starting value, replaced below by that of the actual peer when the
       lookup succeeds. */
    tcp->family = app_family(family);
    if (fd > 0) {
        memset(&peer, 0, sizeof(peer));
        /* Fails on a socket that is not connected; the event is then still sent, with the family
           given by the caller. */
        if (getpeername(fd, (struct sockaddr *)&peer, &peer_len) == 0) {
            if (peer.ss_family == AF_INET) {
                const struct sockaddr_in *in4 = (const struct sockaddr_in *)&peer;
                /* Only a converted address sets text_written, which keeps the address callback
                   from being given an ip that was not written here. */
                if (inet_ntop(AF_INET, &in4->sin_addr, tcp->ip, sizeof(tcp->ip)))
                    text_written = 1;
                tcp->port   = ntohs(in4->sin_port);
                tcp->family = app_family(AF_INET);
            } else if (peer.ss_family == AF_INET6) {
                const struct sockaddr_in6 *in6 = (const struct sockaddr_in6 *)&peer;
                if (inet_ntop(AF_INET6, &in6->sin6_addr, tcp->ip, sizeof(tcp->ip)))
                    text_written = 1;
                tcp->port   = ntohs(in6->sin6_port);
                tcp->family = app_family(AF_INET6);
            } else {
                /* A peer that is neither IPv4 nor IPv6 overrides the caller's family with 0, and
                   no address is reported. */
                tcp->family = 0;
            }
        }
    }
    tcp->error    = error;
    tcp->fd       = fd;
    tcp->is_audio = is_audio;
    tcp->duration = duration;

    /* The address callback runs before the main event and gets a pointer into the record, so the
       fields above have to be set first. Its result is void; the open is decided by the event
       below. */
    if (text_written)
        av_application_did_tcp_connect_ip_port(h, error, tcp->family,
                                               tcp->ip, tcp->port);

    return app_send(h, AVAPP_CTRL_DID_TCP_OPEN, tcp, sizeof(*tcp));
}

/* Depends on its own callback and not on the main one, so it can also be called directly. ip is
   passed on without a copy. */
void av_application_did_tcp_connect_ip_port(AVApplicationContext *h,
                                            int error, int family,
                                            const char *ip, int port)
{
    if (!h || !h->func_did_tcp_connect_ip_port)
        return;
    h->func_did_tcp_connect_ip_port(h, error, family, ip, port);
}

/* Passes the caller's record on without a copy, so it must stay valid until the callback returns. */
void av_application_on_async_statistic(AVApplicationContext *h,
                                       AVAppAsyncStatisticRecord *statistic)
{
    if (!statistic)
        return;
    app_send(h, AVAPP_EVENT_ASYNC_STATISTIC, statistic, sizeof(*statistic));
}

void av_application_on_async_read_speed(AVApplicationContext *h,
                                        AVAppAsyncReadSpeedRecord *speed)
{
    if (!speed)
        return;
    app_send(h, AVAPP_EVENT_ASYNC_READ_SPEED, speed, sizeof(*speed));
}

/* A null hostname does not suppress the event; it goes out with an empty host. The DNS query
   senders further down return without reporting in that case. */
void av_application_on_dns_will_open(AVApplicationContext *h,
                                     const char *hostname)
{
    AVAppDnsRecord event;

    if (!h || !h->func_on_app_event)
        return;
    memset(&event, 0, sizeof(event));
    if (hostname)
        av_strlcpy(event.host, hostname, sizeof(event.host));
    app_send(h, AVAPP_EVENT_WILL_DNS_OPEN, &event, sizeof(event));
}

/* Reports a lookup result through the main callback. hostname and ip may each be null and then
   leave an empty text. */
void av_application_on_dns_did_open(AVApplicationContext *h,
                                    const char *hostname, const char *ip,
                                    int source, int64_t dns_time,
                                    int is_audio, int family, int error)
{
    AVAppDnsRecord event;

    if (!h || !h->func_on_app_event)
        return;
    memset(&event, 0, sizeof(event));
    if (hostname)
        av_strlcpy(event.host, hostname, sizeof(event.host));
    if (ip)
        av_strlcpy(event.ip, ip, sizeof(event.ip));
    event.source   = source;
    event.dns_time = dns_time;
    event.is_audio = is_audio;
    event.error    = error;
    /* Mapped to the fixed 2, 10 or 0, while av_application_did_dns_query() stores the family as
       given. */
    event.family   = app_family(family);
    app_send(h, AVAPP_EVENT_DID_DNS_OPEN, &event, sizeof(event));
}

void av_application_on_url_changed(AVApplicationContext *h,
                                   int first, int second)
{
    AVAppUrlChangedRecord event;

    if (!h || !h->func_on_app_event)
        return;
    memset(&event, 0, sizeof(event));
    /* Filled by name because the record holds the two values in the opposite order to the
       parameters. */
    event.second = second;
    event.first  = first;
    app_send(h, AVAPP_EVENT_URL_CHANGED, &event, sizeof(event));
}

/* ptr is forwarded as a bare address; nothing here reads what it points to. */
void av_application_on_vyx_find_stream_info(AVApplicationContext *h,
                                            void *ptr, int value)
{
    AVAppStreamInfoRecord event;

    if (!h || !h->func_on_app_event)
        return;
    memset(&event, 0, sizeof(event));
    event.ptr   = ptr;
    event.value = value;
    app_send(h, AVAPP_EVENT_FIND_STREAM_INFO, &event, sizeof(event));
}

void av_application_on_io_status(AVApplicationContext *h,
                                 AVAppIoStatusRecord *status)
{
    if (!status)
        return;
    app_send(h, AVAPP_EVENT_IO_STATUS, status, sizeof(*status));
}

/* stats is untyped, so the compiler can't check it: the caller must supply a block of at least
   AVAPP_SRT_STATISTIC_SIZE bytes, the size announced to the callback. */
void av_application_on_srt_event(AVApplicationContext *h, void *stats)
{
    if (!stats)
        return;
    app_send(h, AVAPP_EVENT_SRT_STATISTIC, stats, AVAPP_SRT_STATISTIC_SIZE);
}

/* Uses the dedicated DNS callback, which is independent of the main event callback: either one can
   be installed without the other. */
void av_application_on_dns_event(AVApplicationContext *h,
                                 AVAppDnsQueryRecord *event)
{
    if (!h || !h->func_on_dns_event || !event)
        return;
    h->func_on_dns_event(h, event);
}

/* Announces a lookup with just the type and host set. The matching result comes from
   av_application_did_dns_query(), with the same host text to pair them. */
void av_application_will_dns_query(AVApplicationContext *h,
                                   const char *hostname)
{
    AVAppDnsQueryRecord event;

    if (!h || !h->func_on_dns_event || !hostname)
        return;
    memset(&event, 0, sizeof(event));
    event.type = AVAPP_DNS_QUERY_WILL;
    av_strlcpy(event.host, hostname, sizeof(event.host));
    av_application_on_dns_event(h, &event);
}

/* Sends the result of a lookup. A null ip leaves the field empty, which is how a result without an
   address is reported. */
void av_application_did_dns_query(AVApplicationContext *h,
                                  const char *hostname, int error,
                                  int family, const char *ip)
{
    AVAppDnsQueryRecord event;

    if (!h || !h->func_on_dns_event || !hostname)
        return;
    memset(&event, 0, sizeof(event));
    event.type   = AVAPP_DNS_QUERY_DID;
    event.error  = error;
    event.family = family;
    av_strlcpy(event.host, hostname, sizeof(event.host));
    if (ip)
        av_strlcpy(event.ip, ip, sizeof(event.ip));
    av_application_on_dns_event(h, &event);
}

/* Reduces a resolver list to one report: the first entry that yields an address text. With one
   IPv6 entry followed by two IPv4 entries, only the IPv6 address is sent. The list is read, not
   freed. */
void av_application_did_dns_addrinfo(AVApplicationContext *h,
                                     const char *hostname,
                                     struct addrinfo *res)
{
    const struct addrinfo *ai;
    /* INET6_ADDRSTRLEN holds the longest text of either family, and it fits the 96-byte ip field
       of the record. */
    char ip[INET6_ADDRSTRLEN];

    if (!h || !h->func_on_dns_event || !hostname || !res)
        return;

    for (ai = res; ai; ai = ai->ai_next) {
        const struct sockaddr *sa = ai->ai_addr;

        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
            const void *addr = NULL;

            /* The length is checked before the cast so that a short address is not read past its
               end. The socket address's own family, not ai_family, selects the layout. */
            if (sa && sa->sa_family == AF_INET &&
                ai->ai_addrlen >= sizeof(struct sockaddr_in))
                addr = &((const struct sockaddr_in *)sa)->sin_addr;
            else if (sa && sa->sa_family == AF_INET6 &&
                     ai->ai_addrlen >= sizeof(struct sockaddr_in6))
                addr = &((const struct sockaddr_in6 *)sa)->sin6_addr;
            /* An entry with a missing, short or unconvertible address sends nothing, and the loop
               tries the next one. */
            if (addr && inet_ntop(sa->sa_family, addr, ip, sizeof(ip))) {
                av_application_did_dns_query(h, hostname, 0,
                                             ai->ai_family, ip);
                return;
            }
        } else if (ai->ai_flags & AI_NUMERICHOST) {
            /* With a numeric host the name is itself the address, so it is reported as the ip too. */
            av_application_did_dns_query(h, hostname, 0,
                                         ai->ai_family, hostname);
            return;
        }
    }
    /* No entry gave an address: the query is still closed with a result, carrying error 0, family
       0 and an empty ip. */
    av_application_did_dns_query(h, hostname, 0, 0, NULL);
}

/* Hands the callback a writable private copy, so the caller's text can't be altered through it. */
void av_application_did_keyframe_decode(AVApplicationContext *h,
                                        const char *text)
{
    char buf[AVAPP_KEYFRAME_TEXT_SIZE];

    if (!h || !h->func_did_keyframe_decode || !text)
        return;
    /* The callback may read the full AVAPP_KEYFRAME_TEXT_SIZE bytes, so the part behind the text
       has to be initialised. Text beyond 1023 bytes is cut. */
    memset(buf, 0, sizeof(buf));
    av_strlcpy(buf, text, sizeof(buf));
    h->func_did_keyframe_decode(h, buf);
}

void av_application_on_rtmp_event(AVApplicationContext *h, int32_t *code)
{
    if (!h || !h->func_on_rtmp_event || !code)
        return;
    h->func_on_rtmp_event(h, code);
}

void av_application_rtmp_did_recv_1st_vpacket(AVApplicationContext *h)
{
    /* The callback takes a pointer, so the constant needs a variable; it is valid only during the
       call. */
    int32_t code = AVAPP_RTMP_FIRST_VIDEO_PACKET;
    av_application_on_rtmp_event(h, &code);
}

void av_application_rtmp_did_recv_1st_apacket(AVApplicationContext *h)
{
    int32_t code = AVAPP_RTMP_FIRST_AUDIO_PACKET;
    av_application_on_rtmp_event(h, &code);
}

/* Synchronous: the answer has to be in the record when the callback returns, because the two
   wrappers below read it right away. */
void av_application_query(AVApplicationContext *h, AVAppQueryRecord *query)
{
    if (!h || !h->func_on_app_query || !query)
        return;
    h->func_on_app_query(h, query);
}

void av_application_query_dns(AVApplicationContext *h, const char *hostname,
                              int32_t *answer)
{
    AVAppQueryRecord query;

    /* On this early return *answer is not written, so a caller that may run without the hook must
       preset it. */
    if (!h || !h->func_on_app_query || !hostname || !answer)
        return;
    /* Zeroing also clears answered, which is what lets an ignored query be told from one answered
       with 0. */
    memset(&query, 0, sizeof(query));
    query.query_type = AVAPP_QUERY_DNS;
    av_strlcpy(query.query_arg, hostname, sizeof(query.query_arg));
    av_application_query(h, &query);
    *answer = query.answered ? query.answer_int1 : 0;
}

/* Asks for the playback rate; arg travels in query_int1 with no interpretation here. */
void av_application_query_playback_rate(AVApplicationContext *h, int arg,
                                        float *rate)
{
    AVAppQueryRecord query;

    /* As with the DNS query, a missing hook leaves *rate as the caller set it; the 1.0 applies
       when the hook exists but does not answer. */
    if (!h || !h->func_on_app_query || !rate)
        return;
    memset(&query, 0, sizeof(query));
    query.query_type = AVAPP_QUERY_PLAYBACK_RATE;
    query.query_int1 = arg;
    /* The rate comes back as an integer in thousandths, so an answer of 1500 becomes 1.5. */
    av_application_query(h, &query);
    *rate = query.answered ? (float)(query.answer_int1 * 0.001) : 1.0f;
}
