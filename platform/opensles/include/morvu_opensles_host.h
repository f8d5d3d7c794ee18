/*
 * Test hooks of the OpenSL ES stand-in: faults for single calls, counts of
 * the objects made and alive, and what each audio player was given and
 * played (volume applied), with the time each buffer began to play.
 *
 * Call names for faults: "slCreateEngine", "Engine.Realize",
 * "Engine.GetInterface", "CreateOutputMix", "OutputMix.Realize", "OutputMix.GetInterface",
 * "CreateAudioPlayer", "Player.Realize", "Player.GetInterface(PLAY)",
 * "Player.GetInterface(VOLUME)", "Player.GetInterface(ANDROIDSIMPLEBUFFERQUEUE)",
 * "RegisterCallback", "Enqueue", "Clear", "GetState", "SetVolumeLevel",
 * "SetPlayState".
 *
 * With the environment variable MORVU_OPENSLES_RECORD set to a path prefix,
 * each audio player writes what it played to PREFIX.wav and the start of
 * each played buffer to PREFIX.marks ("byte-offset monotonic-nanoseconds"
 * per line) when it is destroyed.
 */
#ifndef MORVU_OPENSLES_HOST_H
#define MORVU_OPENSLES_HOST_H

#include <SLES/OpenSLES.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Drops every fault and every record of a destroyed player. */
void morvu_sles_reset(void);

/* After `after` calls of `call` that went through, the next `times` calls
 * (every later one for 0) answer `result` and do nothing. */
void morvu_sles_fail(const char *call, unsigned after, SLresult result, unsigned times);

typedef struct morvu_sles_counts {
    int engines, mixes, players;                /* alive */
    int engines_made, mixes_made, players_made; /* since the start or the last reset */
} morvu_sles_counts;
void morvu_sles_get_counts(morvu_sles_counts *out);

typedef struct morvu_sles_player_info {
    SLuint32 num_buffers;
    SLuint32 channels;
    SLuint32 rate_mhz;
    SLuint32 bits;
    SLuint32 channel_mask;
    SLuint32 endianness;
    SLuint32 play_state;
    SLmillibel volume;
    int realized;
    int destroyed;
    long enqueued;     /* buffers taken */
    long played;       /* buffers played to their end */
    long callbacks;    /* buffer-queue callbacks made */
    long changed;      /* buffers whose bytes changed between enqueue and their end of play */
    long clears;
    long refused_full; /* enqueues refused with a full queue */
    long played_bytes;
    long volume_sets;
} morvu_sles_player_info;

/* Players in the order of creation; index -1 is the newest. 0 or -1. */
int morvu_sles_player_count(void);
int morvu_sles_get_player(int index, morvu_sles_player_info *out);
/* Copies up to max bytes of what the player played; answers the bytes copied. */
long morvu_sles_player_pcm(int index, void *dst, long max);

typedef struct morvu_sles_mark {
    long long offset; /* in the played bytes */
    long long nanos;  /* CLOCK_MONOTONIC when the buffer began to play */
    SLuint32 size;
} morvu_sles_mark;
long morvu_sles_player_marks(int index, morvu_sles_mark *dst, long max);
/* The levels given to SetVolumeLevel, in order. */
long morvu_sles_player_volume_levels(int index, SLmillibel *dst, long max);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_OPENSLES_HOST_H */
