/*
 * Presentation clocks and the master clock.
 */
#include "player/ff_atomic.h"
#include "player/ff_clock.h"
#include "player/ff_packet_queue.h"

#include <math.h>

extern "C" {
#include <libavutil/time.h>
}

namespace {

using ffp_atomic::load;
using ffp_atomic::store;

// The serial is written last and read first: a reader that sees a new
// serial also sees the pts, drift and update time stored before it.
int load_serial(const int *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}

void store_serial(int *p, int v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" double clock_now(void)
{
    return av_gettime_relative() / 1000000.0;
}

// Keeps the pointer, not the serial's value, so queue_serial must outlive the clock. A later
// change of that serial invalidates the clock without touching it.
extern "C" void clock_init(Clock *c, int *queue_serial)
{
    store(&c->speed, 1.0);
    store(&c->paused, 0);
    c->queue_serial = queue_serial;
    clock_set(c, NAN, -1);
}

extern "C" double clock_get(Clock *c)
{
    if (load_serial(c->queue_serial) != load_serial(&c->serial))
        return NAN;
    // A paused clock stands at the pts last stored, however much time has passed since.
    if (load(&c->paused))
        return load(&c->pts);
    double now = clock_now();
    // Equals pts plus elapsed time times speed. With pts 10 set at time 100 and speed 0.5, the
    // drift is -90, and at time 104 this gives -90 + 104 - 4 * 0.5 = 12.
    return load(&c->pts_drift) + now - (now - load(&c->last_updated)) * (1.0 - load(&c->speed));
}

extern "C" void clock_set_at(Clock *c, double pts, int serial, double time)
{
    store(&c->pts, pts);
    store(&c->pts_drift, pts - time);
    store(&c->last_updated, time);
    store_serial(&c->serial, serial);
}

extern "C" void clock_set(Clock *c, double pts, int serial)
{
    clock_set_at(c, pts, serial, clock_now());
}

extern "C" void clock_set_speed(Clock *c, double speed)
{
    // Without this restart the new speed would apply to the time already elapsed: a clock set to
    // 10 that ran 10 s at speed 1.0 would jump from 20 to 19 on a change to 0.9. An invalid clock
    // is stored as NaN.
    clock_set(c, clock_get(c), load_serial(&c->serial));
    store(&c->speed, speed);
}

extern "C" void clock_sync_to_slave(Clock *c, Clock *slave)
{
    double clock = clock_get(c);
    double slave_clock = clock_get(slave);
    // The separate NaN test is needed because a comparison with NaN is false. Taking over the
    // slave's serial along with its time lets c follow the slave across a serial change.
    if (!isnan(slave_clock) && (isnan(clock) || fabs(clock - slave_clock) > AV_NOSYNC_THRESHOLD))
        clock_set(c, slave_clock, load_serial(&slave->serial));
}

extern "C" double clock_speed(const Clock *c)
{
    return load(&c->speed);
}

extern "C" int clock_serial(const Clock *c)
{
    return load_serial(&c->serial);
}

extern "C" int clock_paused(const Clock *c)
{
    return load(&c->paused);
}

extern "C" double clock_last_updated(const Clock *c)
{
    return load(&c->last_updated);
}

extern "C" void clock_set_paused(Clock *c, int paused)
{
    // Changes only the flag. A caller must set the clock as well: otherwise pausing shows the pts
    // last stored, and resuming counts the pause as elapsed time.
    store(&c->paused, paused);
}

extern "C" int ffp_get_master_sync_type(StreamState *is)
{
    /* The streams change while a selection reopens them (read thread). */
    if (is->av_sync_type == AV_SYNC_VIDEO_MASTER)
        return __atomic_load_n(&is->video_st, __ATOMIC_ACQUIRE) ? AV_SYNC_VIDEO_MASTER : AV_SYNC_AUDIO_MASTER;
    if (is->av_sync_type == AV_SYNC_AUDIO_MASTER)
        return __atomic_load_n(&is->audio_st, __ATOMIC_ACQUIRE) ? AV_SYNC_AUDIO_MASTER : AV_SYNC_EXTERNAL_CLOCK;
    return AV_SYNC_EXTERNAL_CLOCK;
}

extern "C" double ffp_get_master_clock(StreamState *is)
{
    switch (ffp_get_master_sync_type(is)) {
    case AV_SYNC_VIDEO_MASTER:
        return clock_get(&is->vidclk);
    case AV_SYNC_AUDIO_MASTER:
        return clock_get(&is->audclk);
    default:
        return clock_get(&is->extclk);
    }
}

extern "C" void external_clock_adjust_speed(StreamState *is)
{
    bool has_video = is->video_stream >= 0;
    bool has_audio = is->audio_stream >= 0;
    int video_packets = has_video ? ffp_packet_queue_nb_packets(&is->videoq) : 0;
    int audio_packets = has_audio ? ffp_packet_queue_nb_packets(&is->audioq) : 0;
    double speed = clock_speed(&is->extclk);

    // One low queue is enough to slow down, and this test comes first, so it wins over a full
    // other queue. Each call moves the speed by one step, so going from 1.0 to 0.9 takes about 100
    // calls.
    if ((has_video && video_packets <= EXTERNAL_CLOCK_MIN_FRAMES) ||
        (has_audio && audio_packets <= EXTERNAL_CLOCK_MIN_FRAMES)) {
        clock_set_speed(&is->extclk, fmax(EXTERNAL_CLOCK_SPEED_MIN, speed - EXTERNAL_CLOCK_SPEED_STEP));
    } else if ((!has_video || video_packets > EXTERNAL_CLOCK_MAX_FRAMES) &&
               (!has_audio || audio_packets > EXTERNAL_CLOCK_MAX_FRAMES)) {
        clock_set_speed(&is->extclk, fmin(EXTERNAL_CLOCK_SPEED_MAX, speed + EXTERNAL_CLOCK_SPEED_STEP));
    } else if (speed != 1.0) {
        // The quotient is just the sign of 1.0 - speed: 0.995 goes to 0.996 and 1.005 to 1.004.
        // The test for 1.0 above prevents a division by zero.
        clock_set_speed(&is->extclk,
                        speed + EXTERNAL_CLOCK_SPEED_STEP * (1.0 - speed) / fabs(1.0 - speed));
    }
}
