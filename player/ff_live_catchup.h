/*
 * Live catch-up: when the audio cache of a live stream has stayed too
 * large for too long, the read thread drops incoming audio packets before
 * they are queued, up to a drop target, so that the cache shrinks back to
 * a few seconds.
 */
#ifndef MORVU_PLAYER_FF_LIVE_CATCHUP_H
#define MORVU_PLAYER_FF_LIVE_CATCHUP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct FFPlayer;

typedef struct FFLiveCatchup {
    int lower_ms;
    int upper_ms;
    int64_t drop_target_us;
    int64_t last_time_us;
    int prev_level_s;
    int over_time_ms;
} FFLiveCatchup;

/* Bounds from "chase-stop-cache-duration": lower, and twice that. */
void ffp_live_catchup_init(FFLiveCatchup *c, int chase_stop_cache_ms, int64_t now_us);

/* A live cache request (vyxmp_set_play_cache) sets the upper bound and
 * half of it as the lower one; the request flag is cleared. */
void ffp_live_catchup_take_request(FFLiveCatchup *c, int *request_flag, int request_ms);

/* One audio packet of live input: pts/dts/duration in the stream's time
 * base (tb_num/tb_den), the audio cache in ms, buffering on or off, and
 * the wall clock in microseconds. Returns 1 when the packet is to be
 * dropped instead of queued. Packets without any time stamp are never
 * dropped and leave the state alone. */
int ffp_live_catchup_audio_packet(FFLiveCatchup *c, int64_t pts, int64_t dts, int64_t duration,
                                  int tb_num, int tb_den, int64_t cached_ms, int buffering_on,
                                  int64_t now_us);

/* The kept seconds for a cache level m (whole seconds, at most the upper
 * bound us) held for over_time_ms; 0 when nothing is to be dropped. */
int ffp_live_catchup_kept_seconds(int m, int us, int over_time_ms);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_LIVE_CATCHUP_H */
