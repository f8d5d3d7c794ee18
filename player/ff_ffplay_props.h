/*
 * Property ids read and written through ffp_get/set_property_*, and the
 * relaxed atomic accessors of the statistics fields: each field has one
 * writer thread, and API threads read them without the player's locks.
 */
#ifndef MORVU_PLAYER_FF_FFPLAY_PROPS_H
#define MORVU_PLAYER_FF_FFPLAY_PROPS_H

#include <stdint.h>

/* Ids in the 10000 range go with the float property calls, and those from 20001 up with the int64
   calls, so the number alone tells the value type. A caller passes the id together with the
   default to get back when there is no value. */
#define FFP_PROP_FLOAT_VIDEO_DECODE_FRAMES_PER_SECOND 10001
#define FFP_PROP_FLOAT_VIDEO_OUTPUT_FRAMES_PER_SECOND 10002
#define FFP_PROP_FLOAT_PLAYBACK_RATE                  10003
#define FFP_PROP_FLOAT_AVDELAY                        10004
#define FFP_PROP_FLOAT_AVDIFF                         10005
#define FFP_PROP_FLOAT_PLAYBACK_VOLUME                10006
#define FFP_PROP_FLOAT_DROP_FRAME_RATE                10007
#define FFP_PROP_FLOAT_AUDIO_DECODE_FRAMES_PER_SECOND 10008

/* The numbers have gaps between groups (20011 to 20100, 20300 to 21000), so an id cannot serve as
   an array index. */
#define FFP_PROP_INT64_SELECTED_VIDEO_STREAM          20001
#define FFP_PROP_INT64_SELECTED_AUDIO_STREAM          20002
#define FFP_PROP_INT64_VIDEO_DECODER                  20003
#define FFP_PROP_INT64_AUDIO_DECODER                  20004
#define FFP_PROP_INT64_VIDEO_CACHED_DURATION          20005
#define FFP_PROP_INT64_AUDIO_CACHED_DURATION          20006
#define FFP_PROP_INT64_VIDEO_CACHED_BYTES             20007
#define FFP_PROP_INT64_AUDIO_CACHED_BYTES             20008
#define FFP_PROP_INT64_VIDEO_CACHED_PACKETS           20009
#define FFP_PROP_INT64_AUDIO_CACHED_PACKETS           20010
#define FFP_PROP_INT64_SELECTED_TIMEDTEXT_STREAM      20011
#define FFP_PROP_INT64_BIT_RATE                       20100
#define FFP_PROP_INT64_TCP_SPEED                      20200
#define FFP_PROP_INT64_ASYNC_STATISTIC_BUF_BACKWARDS  20201
#define FFP_PROP_INT64_ASYNC_STATISTIC_BUF_FORWARDS   20202
#define FFP_PROP_INT64_ASYNC_STATISTIC_BUF_CAPACITY   20203
#define FFP_PROP_INT64_TRAFFIC_STATISTIC_BYTE_COUNT   20204
#define FFP_PROP_INT64_CACHE_STATISTIC_PHYSICAL_POS   20205
#define FFP_PROP_INT64_CACHE_STATISTIC_FILE_FORWARDS  20206
#define FFP_PROP_INT64_CACHE_STATISTIC_FILE_POS       20207
#define FFP_PROP_INT64_CACHE_STATISTIC_COUNT_BYTES    20208
#define FFP_PROP_INT64_LOGICAL_FILE_SIZE              20209
#define FFP_PROP_INT64_LATEST_SEEK_LOAD_DURATION      20300
#define FFP_PROP_INT64_READ_LOOP_COUNT                21000
#define FFP_PROP_INT64_DEMUX_READ_COUNT               21001
#define FFP_PROP_INT64_VIDEO_PACKETS_READ             21002
#define FFP_PROP_INT64_VIDEO_BYTES_READ               21003
#define FFP_PROP_INT64_VIDEO_PACKETS_DISCARDED        21004
#define FFP_PROP_INT64_VIDEO_BYTES_DISCARDED          21005
#define FFP_PROP_INT64_AUDIO_PACKETS_READ             21006
#define FFP_PROP_INT64_AUDIO_BYTES_READ               21007
#define FFP_PROP_INT64_AUDIO_PACKETS_DROPPED          21008
#define FFP_PROP_INT64_AUDIO_BYTES_DROPPED            21009
#define FFP_PROP_INT64_EAGAIN_COUNT                   21010
/* The statistics hold this ratio multiplied by 10000 to keep it an integer: a loss of 0.0125 is
   stored as 125. */
#define FFP_PROP_INT64_SRT_LOSS_RATIO                 21011
#define FFP_PROP_INT64_SRT_RTT                        21012
#define FFP_PROP_INT64_SRT_PKT_RECV_TOTAL             21013
#define FFP_PROP_INT64_SRT_PKT_RECV_LOSS_TOTAL        21014
#define FFP_PROP_INT64_SRT_PKT_RECV_DROP_TOTAL        21015
#define FFP_PROP_INT64_SRT_BYTE_RECV_TOTAL            21016
/* Stored multiplied by 1000, so a rate of 2.5 is held as 2500. */
#define FFP_PROP_INT64_SRT_RECV_RATE                  21017
/* This id follows the other SRT ids, yet its field stands third in FFStatistic, after the round
   trip time. Field order therefore does not give the id. */
#define FFP_PROP_INT64_SRT_MSG_TIME_STAMP             21018
#define FFP_PROP_INT64_DROP_FRAME_COUNT               21019
#define FFP_PROP_INT64_VIDEO_DECODER_OPEN_TIME        21020
/* The three GOP fields are 32-bit in FFStatistic and widen to int64 when read as properties. */
#define FFP_PROP_INT64_GOP_PACKETS                    21021
#define FFP_PROP_INT64_GOP_DURATION                   21022
#define FFP_PROP_INT64_GOP_BITRATE                    21023
#define FFP_PROP_INT64_DISPLAY_GAP_200MS              21024
#define FFP_PROP_INT64_DISPLAY_GAP_600MS              21025

/* Statistics accessors (GCC atomic builtins on the plain fields). */
#define FFP_STAT_GET(field)       __atomic_load_n(&(field), __ATOMIC_RELAXED)
/* Relaxed order keeps one field from being read half written, but orders nothing between fields: a
   reader may see a new packet count beside an old byte count. */
#define FFP_STAT_SET(field, v)    __atomic_store_n(&(field), (v), __ATOMIC_RELAXED)
/* A single read-modify-write, so concurrent additions are not lost. It yields the value before the
   addition. */
#define FFP_STAT_ADD(field, v)    __atomic_fetch_add(&(field), (v), __ATOMIC_RELAXED)

/* Floats need the generic builtin, which passes values through pointers, because the _n forms used
   above take only integer and pointer types. */
static inline float ffp_stat_get_float(const float *field)
{
    float v;
    __atomic_load(field, &v, __ATOMIC_RELAXED);
    return v;
}

/* Counterpart of ffp_stat_get_float; the address of the by-value parameter serves as the source
   that the builtin requires. */
static inline void ffp_stat_set_float(float *field, float v)
{
    __atomic_store(field, &v, __ATOMIC_RELAXED);
}

#endif /* MORVU_PLAYER_FF_FFPLAY_PROPS_H */
