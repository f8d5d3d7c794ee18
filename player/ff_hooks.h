/*
 * The engine's hooks in the media framework's hook context and the event
 * ids under which it forwards the secondary hooks to the host bridge.
 */
#ifndef MORVU_PLAYER_FF_HOOKS_H
#define MORVU_PLAYER_FF_HOOKS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct AVApplicationContext;
struct AVAppDnsQueryRecord;
struct AVAppQueryRecord;

#define FFP_EVENT_TCP_CONNECTED_ADDRESS 0x12002
#define FFP_EVENT_DNS_WILL_QUERY        0x12300
#define FFP_EVENT_DNS_DID_QUERY         0x12301
#define FFP_EVENT_KEYFRAME_TEXT         0x12400
#define FFP_EVENT_RTMP_FIRST_VIDEO      0x12500
#define FFP_EVENT_RTMP_FIRST_AUDIO      0x12501
#define FFP_EVENT_QUERY_DNS             0x12600
#define FFP_EVENT_QUERY_PLAYBACK_RATE   0x12601

/* Size of the SRT connection statistics record of event 0x12205. */
#define FFP_SRT_STATISTIC_SIZE 456

/* Record of FFP_EVENT_TCP_CONNECTED_ADDRESS. */
typedef struct AVAppTcpAddressRecord {
    int32_t error;
    int32_t family;
    char ip[96];
    int32_t port;
} AVAppTcpAddressRecord;

#ifdef __cplusplus
static_assert(sizeof(AVAppTcpAddressRecord) == 108, "AVAppTcpAddressRecord layout");
static_assert(offsetof(AVAppTcpAddressRecord, port) == 104, "AVAppTcpAddressRecord layout");
#endif

int app_event_hook(struct AVApplicationContext *h, int message, void *data, size_t size);
void dns_event_hook(struct AVApplicationContext *h, struct AVAppDnsQueryRecord *record);
void keyframe_decode_hook(struct AVApplicationContext *h, char *text);
void rtmp_event_hook(struct AVApplicationContext *h, int32_t *code);
void query_hook(struct AVApplicationContext *h, struct AVAppQueryRecord *record);
void tcp_connected_hook(struct AVApplicationContext *h, int error, int family, const char *ip, int port);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_HOOKS_H */
