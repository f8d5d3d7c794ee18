/*
 * The platform pipeline (opens the video decoder node and the audio
 * output) and the video decoder node that runs on the video decoder
 * thread. Both carry a zeroed private block allocated with them.
 */
#ifndef MORVU_PLAYER_FF_FFPIPELINE_H
#define MORVU_PLAYER_FF_FFPIPELINE_H

#include <stddef.h>

#include "player/sdl/sdl_aout.h"
#include "player/sdl/sdl_class.h"
#include "player/sdl/sdl_mutex.h"

#ifdef __cplusplus
extern "C" {
#endif

struct FFPlayer;
typedef struct FFPipeline_Opaque FFPipeline_Opaque;
typedef struct FFPipenode_Opaque FFPipenode_Opaque;

typedef struct FFPipenode {
    SDL_mutex *mutex;
    FFPipenode_Opaque *opaque;
    void (*func_destroy)(struct FFPipenode *node);
    int (*func_run_sync)(struct FFPipenode *node);
    int (*func_flush)(struct FFPipenode *node);
} FFPipenode;

typedef struct FFPipeline {
    const SDL_Class *opaque_class;
    FFPipeline_Opaque *opaque;
    void (*func_destroy)(struct FFPipeline *pipeline);
    FFPipenode *(*func_open_video_decoder)(struct FFPipeline *pipeline, struct FFPlayer *ffp);
    SDL_Aout *(*func_open_audio_output)(struct FFPipeline *pipeline, struct FFPlayer *ffp);
    FFPipenode *(*func_init_video_decoder)(struct FFPipeline *pipeline, struct FFPlayer *ffp);
    int (*func_config_video_decoder)(struct FFPipeline *pipeline, struct FFPlayer *ffp);
} FFPipeline;

FFPipeline *ffpipeline_alloc(const SDL_Class *opaque_class, size_t opaque_size);
void ffpipeline_free(FFPipeline *pipeline);
void ffpipeline_free_p(FFPipeline **pipeline);

/* The wrappers answer null or -1 when the pipeline lacks the slot. */
FFPipenode *ffpipeline_open_video_decoder(FFPipeline *pipeline, struct FFPlayer *ffp);
SDL_Aout *ffpipeline_open_audio_output(FFPipeline *pipeline, struct FFPlayer *ffp);
FFPipenode *ffpipeline_init_video_decoder(FFPipeline *pipeline, struct FFPlayer *ffp);
int ffpipeline_config_video_decoder(FFPipeline *pipeline, struct FFPlayer *ffp);

FFPipenode *ffpipenode_alloc(size_t opaque_size);
void ffpipenode_free(FFPipenode *node);
void ffpipenode_free_p(FFPipenode **node);
int ffpipenode_run_sync(FFPipenode *node);
int ffpipenode_flush(FFPipenode *node);

/* The software pipeline (class "ffpipeline_ffplay"): software video
 * decoding, no audio output of its own. */
FFPipeline *ffpipeline_create_from_ffplay(struct FFPlayer *ffp);
FFPipenode *ffpipenode_create_video_decoder_from_ffplay(struct FFPlayer *ffp);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLAYER_FF_FFPIPELINE_H */
