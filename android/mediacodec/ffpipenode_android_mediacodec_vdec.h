/*
 * The MediaCodec video decoder nodes: the surface node (the codec renders
 * into the host's Surface, or a dummy codec passes timing through while
 * there is none) and the buffer node (the codec writes pictures into output
 * buffers that the video output converts).
 *
 * Creation runs on the read thread (open_video_decoder), the early node's
 * creation during stream open and its configuration on the read thread.
 * A null result (or -1 from the configuration, which frees the node) makes
 * the pipeline decode in software.
 */
#ifndef MORVU_ANDROID_FFPIPENODE_ANDROID_MEDIACODEC_VDEC_H
#define MORVU_ANDROID_FFPIPENODE_ANDROID_MEDIACODEC_VDEC_H

#include "player/ff_ffpipeline.h"
#include "player/sdl/sdl_vout.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FFPlayer;

FFPipenode *ffpipenode_create_video_decoder_from_android_mediacodec(struct FFPlayer *ffp, FFPipeline *pipeline,
                                                                    SDL_Vout *vout);
FFPipenode *ffpipenode_init_decoder_from_android_mediacodec(struct FFPlayer *ffp, FFPipeline *pipeline,
                                                            SDL_Vout *vout);
int ffpipenode_config_from_android_mediacodec(struct FFPlayer *ffp, FFPipeline *pipeline, SDL_Vout *vout,
                                              FFPipenode *node);
FFPipenode *ffpipenode_create_video_decoder_from_android_mediacodec_buffer(struct FFPlayer *ffp,
                                                                           FFPipeline *pipeline, SDL_Vout *vout);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_ANDROID_FFPIPENODE_ANDROID_MEDIACODEC_VDEC_H */
