/*
 * Decoders: a codec context bound to the packet queue of its stream and
 * to the decoder thread that runs decode_one_frame in a loop.
 *
 * The decoder follows the packet serials: packets of an older serial are
 * discarded, a flush packet flushes the codec and starts the new serial.
 * Its fields other than the queue belong to the decoder thread, except
 * during decoder_abort, which first aborts the queue so that the thread
 * leaves decode_one_frame with -1.
 */
#ifndef MORVU_PLAYER_FF_DECODER_H
#define MORVU_PLAYER_FF_DECODER_H

#include "player/ff_ffplay_def.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Late-packet rule of video decoding: thresholds of the A/V difference
 * and of the cached video before late packets are looked at, and how far
 * behind the master clock a packet must be to start skipping. */
#define DECODER_SKIP_AVDIFF_SECONDS      (-1.0)
#define DECODER_SKIP_VIDEO_CACHE_MS      3000
#define DECODER_SKIP_LATE_SECONDS        (-1.0)

/* Clears d and binds the codec context, the packet queue and the condition
 * signalled whenever the decoder finds the queue empty. */
void decoder_init(Decoder *d, AVCodecContext *avctx, PacketQueue *queue, SDL_cond *empty_queue_cond);
/* Starts the packet queue, then the named thread fn(ffp). 0, or
 * AVERROR(ENOMEM) when the thread cannot be created. */
int decoder_start(Decoder *d, SDL_ThreadFunction fn, FFPlayer *ffp, const char *name);
/* Aborts the packet queue, wakes fq, joins the thread and flushes the
 * queue. */
void decoder_abort(Decoder *d, FrameQueue *fq);
/* Releases the pending packet and frees the codec context. */
void decoder_destroy(Decoder *d);

/* One decoded frame into frame (video, audio) or one subtitle into sub:
 * 1 with a result, 0 at end of stream of the current serial, -1 when the
 * packet queue was aborted. Video and audio frames carry their pts (audio
 * in 1/sample rate units). */
int decode_one_frame(FFPlayer *ffp, Decoder *d, AVFrame *frame, AVSubtitle *sub);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_DECODER_H */
