/*
 * Readers of the server-address detector's result table. The detector
 * itself comes with the SRT sources; until then there is never a best
 * address and URLs stay as they are.
 */
#ifndef MORVU_SRT_SOURCE_IP_DETECT_H
#define MORVU_SRT_SOURCE_IP_DETECT_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One candidate address and its probe results; lower scores are better,
 * -1 for no reply. */
typedef struct IpQualityRecord {
    char host[20];
    int32_t score;
    int32_t sent;
    int32_t replies;
    int32_t rtt_sum_ms;
} IpQualityRecord;

/* Probes the count records (count 0: the stored addresses) and stores the
 * sorted result; the number of records filled, 0 with none, -1 when busy. */
int startDetectIp(IpQualityRecord *records, int count, int interval_us, int passes, int redetect_s,
                  int version, int mode, int port);
/* Whether a new detection should run now (records the time when true). */
bool needDetectIp(bool force);
int64_t getDetectVer(void);
int getIpNum(void);
/* Address text of a stored result with a positive score, or null. */
const char *getIpByIndex(int index);
/* Null marks the first stored result unanswered and clears the version. */
void setBestIp(const char *ip);

/* Host text of the best stored address (a process-wide 20-byte buffer,
 * overwritten by the next call), or null when there is none. */
const char *getBestIp(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_SRT_SOURCE_IP_DETECT_H */
