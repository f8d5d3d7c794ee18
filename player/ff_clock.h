/*
 * Presentation clocks of an open stream and the choice of the master clock.
 *
 * A clock is valid only while its serial equals the serial it is bound to
 * (the serial of its packet queue, or its own for the external clock);
 * otherwise it reads NaN. Clocks are read from several threads without a
 * lock: each field is loaded and stored atomically, and an update writes
 * pts, drift, last update and serial in that order.
 */
#ifndef MORVU_PLAYER_FF_CLOCK_H
#define MORVU_PLAYER_FF_CLOCK_H

#include "player/ff_ffplay_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Low and high packet counts of the external clock's speed control. */
#define EXTERNAL_CLOCK_MIN_FRAMES 2
#define EXTERNAL_CLOCK_MAX_FRAMES 10
#define EXTERNAL_CLOCK_SPEED_MIN  0.900
#define EXTERNAL_CLOCK_SPEED_MAX  1.010
#define EXTERNAL_CLOCK_SPEED_STEP 0.001

/* A clock whose difference from its slave exceeds this is reset to it. */
#define AV_NOSYNC_THRESHOLD 100.0

/* Monotonic time in seconds, the time base of every clock. */
double clock_now(void);

/* Speed 1.0, running, bound to queue_serial, set to NaN with serial -1. */
void clock_init(Clock *c, int *queue_serial);
/* Seconds; NaN when the clock's serial is not the bound serial. */
double clock_get(Clock *c);
void clock_set_at(Clock *c, double pts, int serial, double time);
void clock_set(Clock *c, double pts, int serial);
/* Restarts the clock at its current time, then changes its speed. */
void clock_set_speed(Clock *c, double speed);
/* Sets c to the slave's time when the slave is valid and c is invalid or
 * more than 100 s away from it. */
void clock_sync_to_slave(Clock *c, Clock *slave);

/* The clock's fields as other threads see them. */
double clock_speed(const Clock *c);
int clock_serial(const Clock *c);
int clock_paused(const Clock *c);
double clock_last_updated(const Clock *c);
void clock_set_paused(Clock *c, int paused);

/* AV_SYNC_* actually in force: video master needs a video stream (else
 * audio), audio master an audio stream (else external). */
int ffp_get_master_sync_type(StreamState *is);

/* The external clock's speed control of real-time input: slower while a
 * queue runs low, faster while both are full, else back towards 1.0. */
void external_clock_adjust_speed(StreamState *is);

/* The time of the master clock of the stream, seconds (NaN when invalid). */
double ffp_get_master_clock(StreamState *is);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_CLOCK_H */
