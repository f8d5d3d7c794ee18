/*
 * Server address selection by ping: probes candidate hosts by ICMP echo or
 * by the SRT probe, scores and sorts them, and keeps the last detection's
 * results in one process-wide table that the readers below consult.
 *
 * The table lock guards the records, the count's writes, the detection
 * time, the re-detect interval and the idle flag; readers and
 * needDetectIp never wait for it (a busy table answers "nothing"). The
 * count and the detect version are atomics read without the lock. Host
 * texts handed out by getBestIp and getIpByIndex live in a buffer of the
 * calling thread, valid until that thread's next call of either.
 */
#ifndef MORVU_SRT_SOURCE_IP_DETECT_H
#define MORVU_SRT_SOURCE_IP_DETECT_H

#include <stdbool.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IP_DETECT_MAX_HOSTS 20
#define IP_DETECT_HOST_SIZE 20
#define IP_DETECT_ICMP_PACKET_SIZE 64

/* One candidate address and its probe results; lower scores are better,
 * -1 for no reply. */
typedef struct IpQualityRecord {
    char host[IP_DETECT_HOST_SIZE];
    int32_t score;
    int32_t sent;
    int32_t replies;
    int32_t rtt_sum_ms;
} IpQualityRecord;

/* Probes the count records (count 0: the stored addresses; above 20: the
 * first 20) for `passes` rounds, interval_us apart; mode 1 by the SRT probe
 * at `port`, any other mode by ICMP echo. Stores the sorted result; returns
 * the number of records probed, 0 with none, -1 when the table is busy. */
int startDetectIp(IpQualityRecord *records, int count, int interval_us, int passes, int redetect_s,
                  int version, int mode, int port);
/* Whether a new detection should run now (records the time when true). */
bool needDetectIp(bool force);
int64_t getDetectVer(void);
void setDetectVer(int64_t version);
int getIpNum(void);
/* Address text of a stored result (score 0 or more), or null. */
const char *getIpByIndex(int index);
/* Null marks the first stored result unanswered and clears the version; a
 * text of at most 19 characters replaces its host. 0, the lock's error
 * when busy, EINVAL for a longer text. */
int setBestIp(const char *ip);

/* Host text of the best stored address (score 0 or more), or null. */
const char *getBestIp(void);

/* Orders records by score, ascending, -1 last. */
void sortIpQuality(IpQualityRecord *records, int n);

/* One ICMP echo to host with sequence index + 1: round trip in ms or -1. */
int ping(const char *host, int index);
/* Builds the 64-byte echo request with this sequence; the send time it
 * carries goes to *sent as well. */
void pack(unsigned char *packet, int sequence, struct timeval *sent);
/* Checks an echo reply of `length` bytes (with or without an IP header)
 * for this sequence; the round trip in ms from the locally recorded send
 * time of that sequence, or -1. */
int unpack(const unsigned char *buf, int length, int sequence, const struct timeval *sent);
unsigned short cal_chksum(const unsigned short *addr, int len);
/* *out = *a - *b, microseconds within 0..999999. */
void tv_sub(struct timeval *out, const struct timeval *a, const struct timeval *b);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_SRT_SOURCE_IP_DETECT_H */
