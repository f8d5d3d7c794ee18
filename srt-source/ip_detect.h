/*
 * Readers of the server-address detector's result table. The detector
 * itself comes with the SRT sources; until then there is never a best
 * address and URLs stay as they are.
 */
#ifndef MORVU_SRT_SOURCE_IP_DETECT_H
#define MORVU_SRT_SOURCE_IP_DETECT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Host text of the best stored address (a process-wide 20-byte buffer,
 * overwritten by the next call), or null when there is none. */
const char *getBestIp(void);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_SRT_SOURCE_IP_DETECT_H */
