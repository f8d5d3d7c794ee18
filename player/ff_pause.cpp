/*
 * Pause and single-picture stepping of the open stream.
 *
 * The effective pause is the pause request or buffering, unless a step is
 * in progress: then the video and external clocks run for one picture
 * while the audio clock and the audio output stay paused.
 */
#include "player/ff_atomic.h"
#include "player/ff_clock.h"
#include "player/ff_ffplay.h"
#include "player/sdl/sdl_aout.h"

namespace {

// Restarts a clock at its current time, so that time spent paused does
// not count.
void restart_clock(Clock *c)
{
    clock_set(c, clock_get(c), clock_serial(c));
}

}  // namespace

extern "C" void pause_clocks_l(FFPlayer *ffp, int pause_on)
{
    StreamState *is = ffp->is;
    if (!is)
        return;

    if (is->paused && !pause_on) {
        ffp_atomic::add(&is->frame_timer, clock_now() - clock_last_updated(&is->vidclk));
        restart_clock(&is->vidclk);
        restart_clock(&is->audclk);
    }
    restart_clock(&is->extclk);

    if (is->step && (is->pause_req || is->buffering_on)) {
        clock_set_paused(&is->extclk, pause_on);
        clock_set_paused(&is->vidclk, pause_on);
        __atomic_store_n(&is->paused, pause_on, __ATOMIC_RELEASE);
    } else {
        clock_set_paused(&is->extclk, pause_on);
        clock_set_paused(&is->vidclk, pause_on);
        clock_set_paused(&is->audclk, pause_on);
        __atomic_store_n(&is->paused, pause_on, __ATOMIC_RELEASE);
        SDL_AoutPauseAudio(ffp->aout, pause_on);
    }
}

extern "C" void update_effective_pause_l(FFPlayer *ffp)
{
    StreamState *is = ffp->is;
    if (!is)
        return;
    pause_clocks_l(ffp, !is->step && (is->pause_req || is->buffering_on));
}

extern "C" void set_pause_request_l(FFPlayer *ffp, int pause_on)
{
    StreamState *is = ffp->is;
    if (!is)
        return;
    if (is->pause_req && !pause_on) {
        restart_clock(&is->vidclk);
        restart_clock(&is->audclk);
    }
    __atomic_store_n(&is->pause_req, pause_on, __ATOMIC_RELEASE);
    __atomic_store_n(&ffp->auto_resume, !pause_on, __ATOMIC_RELEASE);
    update_effective_pause_l(ffp);
    __atomic_store_n(&is->step, 0, __ATOMIC_RELEASE);
}

extern "C" void set_pause_request(FFPlayer *ffp, int pause_on)
{
    StreamState *is = ffp->is;
    if (!is)
        return;
    SDL_LockMutex(is->play_mutex);
    set_pause_request_l(ffp, pause_on);
    SDL_UnlockMutex(is->play_mutex);
}

extern "C" void step_one_picture_l(FFPlayer *ffp)
{
    StreamState *is = ffp->is;
    if (!is)
        return;
    __atomic_store_n(&is->step, 1, __ATOMIC_RELEASE);
    if (is->paused)
        pause_clocks_l(ffp, 0);
}
