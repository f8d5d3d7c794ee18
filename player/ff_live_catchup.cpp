/*
 * Decides packet by packet whether live audio is queued or dropped. Each call either continues a
 * drop up to drop_target_us or measures how long the cache has stayed at its level and, past a
 * threshold, sets a new target. The state must be initialised first and belongs to one stream's
 * packets in order.
 */
#include "player/ff_live_catchup.h"

#include <algorithm>

extern "C" {
#include <libavutil/avutil.h>
}

extern "C" {

void ffp_live_catchup_init(FFLiveCatchup *c, int chase_stop_cache_ms, int64_t now_us)
{
    c->lower_ms = chase_stop_cache_ms;
    // Saturates instead of overflowing: 3000 gives 6000, anything above half of INT32_MAX gives
    // INT32_MAX.
    c->upper_ms = chase_stop_cache_ms > INT32_MAX / 2 ? INT32_MAX : 2 * chase_stop_cache_ms;
    c->drop_target_us = 0;
    c->last_time_us = now_us;
    c->prev_level_s = 0;
    c->over_time_ms = 0;
}

void ffp_live_catchup_take_request(FFLiveCatchup *c, int *request_flag, int request_ms)
{
    if (!request_flag || *request_flag != 1)
        return;
    c->upper_ms = request_ms;
    c->lower_ms = request_ms / 2;
    *request_flag = 0;
}

// The first matching rule wins, so higher levels are tested first and need less time: m = us = 6
// after 6100 ms keeps 4. The result can be negative for a bound of 1, which the caller treats like
// 0.
int ffp_live_catchup_kept_seconds(int m, int us, int over_time_ms)
{
    if (m >= us && over_time_ms >= 6001)
        return m - 2;
    if (m >= 6 && over_time_ms >= 9001)
        return m - 1;
    if (m >= 5 && over_time_ms >= 12001)
        return 4;
    if (m >= 4 && over_time_ms >= 30001)
        return 3;
    if (m > 1 && over_time_ms > 60000)
        return 2;
    if (m > 0 && over_time_ms > 180000)
        return 1;
    return 0;
}

static int64_t to_units(int64_t v, int tb_num, int tb_den, int64_t scale)
{
    if (tb_den <= 0 || tb_num <= 0)
        return 0;
    // Computed in double so that large stamps do not overflow: 90000 at 1/90000 and scale 1000000
    // gives 1000000.
    return (int64_t)((double)v * tb_num / tb_den * (double)scale);
}

int ffp_live_catchup_audio_packet(FFLiveCatchup *c, int64_t pts, int64_t dts, int64_t duration,
                                  int tb_num, int tb_den, int64_t cached_ms, int buffering_on,
                                  int64_t now_us)
{
    int64_t stamp = pts != AV_NOPTS_VALUE ? pts : dts;
    if (stamp == AV_NOPTS_VALUE || tb_num <= 0 || tb_den <= 0)
        return 0;  /* no time to compare against the drop target */
    int64_t ts = to_units(stamp, tb_num, tb_den, 1000000);

    // Setting the target to this packet's own time ends a drop in progress and keeps the packet.
    if (buffering_on || cached_ms < c->lower_ms) {
        c->drop_target_us = ts;
        c->last_time_us = now_us;
        c->prev_level_s = c->lower_ms / 1000;
        c->over_time_ms = 0;
    }

    if (ts < c->drop_target_us) {
        // Moves the clock on, so time spent dropping is not counted as time over the level.
        c->last_time_us = now_us;
        return 1;
    }
    if (buffering_on)
        return 0;

    int64_t gap = (now_us - c->last_time_us) / 1000;
    c->last_time_us = now_us;
    int64_t dur = to_units(duration, tb_num, tb_den, 1000);
    int cs = (int)std::min<int64_t>(cached_ms / 1000, INT32_MAX);
    int us = c->upper_ms / 1000;

    // A gap above 16 packet durations restarts the count: over 320 ms for 20 ms packets. So does a
    // level change below the upper bound that starts or ends under one second.
    if (dur * 16 < gap ||
        (c->prev_level_s != cs && cs < us && (c->prev_level_s < 1 || cs < 1)))
        c->over_time_ms = 0;
    else
        c->over_time_ms = (int)std::min<int64_t>((int64_t)c->over_time_ms + std::max<int64_t>(gap, 0), INT32_MAX);

    int m = std::min(us, cs);
    c->prev_level_s = m;
    if (dur == 0)
        return 0;

    int k = ffp_live_catchup_kept_seconds(m, us, c->over_time_ms);
    int64_t drop_us = 0;
    if (k > 0) {
        // Counted from the real level, not the capped m: 9 s cached with a 6 s bound and k = 4
        // drops 5 s.
        drop_us = (int64_t)(cs - k) * 1000000;
    } else if (us == 1 && cached_ms > 1000 && c->over_time_ms >= 6001) {
        /* A cache bound below 2 s keeps about 0.9 s rather than nothing. */
        drop_us = cached_ms * 1000 - 900000;
    }
    /* Never drop more than what is cached. */
    drop_us = std::min(drop_us, cached_ms * 1000);
    if (drop_us > 0) {
        // This packet is still queued; the drop starts with the next one stamped before the
        // target.
        c->drop_target_us = ts + drop_us;
        c->over_time_ms = 0;
    }
    return 0;
}

}  // extern "C"
