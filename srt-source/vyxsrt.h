/*
 * The "srt" URL protocol of the player's FFmpeg (srt-source/vyxsrt.c). The
 * library links this strong record over the placeholder inside its FFmpeg
 * build; the URL layer reaches it through the protocol list.
 */
#ifndef MORVU_SRT_SOURCE_VYXSRT_H
#define MORVU_SRT_SOURCE_VYXSRT_H

#ifdef __cplusplus
extern "C" {
#endif

struct URLProtocol;
struct URLContext;
extern struct URLProtocol ff_vyxsrt_protocol;

/* The calling thread's last SRT error as an FFmpeg error (logged, except
 * for 6002, which is AVERROR(EAGAIN)). */
int vyxsrt_map_error(struct URLContext *h);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_SRT_SOURCE_VYXSRT_H */
