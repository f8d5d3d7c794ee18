/*
 * Codes of the player's messages (events posted by the engine's threads)
 * and of the requests that the API thread hands to the message thread.
 * Unlisted arguments of a message are 0.
 */
#ifndef MORVU_PLAYER_FF_FFMSG_H
#define MORVU_PLAYER_FF_FFMSG_H

#define FFP_MSG_FLUSH 0
#define FFP_MSG_ERROR 100                     /* arg1: error code */
#define FFP_MSG_PREPARED 200
#define FFP_MSG_COMPLETED 300
#define FFP_MSG_VIDEO_SIZE_CHANGED 400        /* arg1: width, arg2: height */
#define FFP_MSG_SAR_CHANGED 401               /* arg1: numerator, arg2: denominator */
#define FFP_MSG_VIDEO_RENDERING_START 402
#define FFP_MSG_AUDIO_RENDERING_START 403
#define FFP_MSG_VIDEO_ROTATION_CHANGED 404    /* arg1: degrees */
#define FFP_MSG_AUDIO_DECODED_START 405
#define FFP_MSG_VIDEO_DECODED_START 406
#define FFP_MSG_OPEN_INPUT 407
#define FFP_MSG_FIND_STREAM_INFO 408
#define FFP_MSG_COMPONENT_OPEN 409
#define FFP_MSG_VIDEO_SEEK_RENDERING_START 410 /* arg1: 1 when video is the master clock */
#define FFP_MSG_AUDIO_SEEK_RENDERING_START 411 /* arg1: 1 when audio is the master clock */

#define FFP_MSG_BUFFERING_START 500           /* arg1: 1 when begun by a seek */
#define FFP_MSG_BUFFERING_END 501             /* arg1: 1 when begun by a seek */
#define FFP_MSG_BUFFERING_PROGRESS 502        /* arg1: position + cached ms or -1, arg2: percent */
/* 503 and 504 are reserved: nothing posts them. */

#define FFP_MSG_SEEK_COMPLETE 600             /* arg1: target ms, arg2: seek result */
#define FFP_MSG_STATE_CHANGED 700
#define FFP_MSG_SUBTITLE_TEXT 800             /* payload: subtitle text */
#define FFP_MSG_ACCURATE_SEEK_COMPLETE 900    /* arg1: position ms */
#define FFP_MSG_FRAME_IMAGE 1000              /* arg1: ms, arg2: last; payload: file name */
#define FFP_MSG_FIRST_AUDIO_PACKET_RECV 1001
#define FFP_MSG_FIRST_VIDEO_PACKET_RECV 1002
#define FFP_MSG_INPUT_EOF 1005

/* Requests: carried out on the message thread, never handed to the host. */
#define FFP_REQ_START 20001
#define FFP_REQ_PAUSE 20002
#define FFP_REQ_SEEK 20003                    /* arg1: target ms */

#endif /* MORVU_PLAYER_FF_FFMSG_H */
