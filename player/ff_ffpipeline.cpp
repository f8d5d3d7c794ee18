/*
 * Allocates, calls and frees two objects made of function slots, a pipeline and a node, and
 * supplies a software version of both. The alloc functions return a zeroed object with its private
 * block, a creator then fills in the slots it supports, and the wrappers test a slot before
 * calling it. In the software version, opening the video decoder gives a node whose run function
 * enters ffp_video_thread with the player kept in the node's private block. Freeing calls
 * func_destroy first, while that block still exists.
 */
#include "player/ff_ffpipeline.h"

#include <cstdlib>

#include "player/ff_ffplay.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

extern "C" {

FFPipeline *ffpipeline_alloc(const SDL_Class *opaque_class, size_t opaque_size)
{
    FFPipeline *pipeline = static_cast<FFPipeline *>(calloc(1, sizeof(FFPipeline)));
    if (!pipeline)
        return nullptr;
    // A size of 0 still asks for one byte, because calloc may return null for an empty block and
    // that would look like a failure.
    pipeline->opaque = static_cast<FFPipeline_Opaque *>(calloc(1, opaque_size ? opaque_size : 1));
    if (!pipeline->opaque) {
        free(pipeline);
        return nullptr;
    }
    pipeline->opaque_class = opaque_class;
    return pipeline;
}

void ffpipeline_free(FFPipeline *pipeline)
{
    if (!pipeline)
        return;
    if (pipeline->func_destroy)
        pipeline->func_destroy(pipeline);
    // The block itself is freed here, so a func_destroy may release what the block refers to but
    // not the block.
    free(pipeline->opaque);
    *pipeline = FFPipeline{};
    free(pipeline);
}

void ffpipeline_free_p(FFPipeline **pipeline)
{
    if (!pipeline)
        return;
    ffpipeline_free(*pipeline);
    *pipeline = nullptr;
}

FFPipenode *ffpipeline_open_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    if (!pipeline || !pipeline->func_open_video_decoder)
        return nullptr;
    return pipeline->func_open_video_decoder(pipeline, ffp);
}

SDL_Aout *ffpipeline_open_audio_output(FFPipeline *pipeline, FFPlayer *ffp)
{
    if (!pipeline || !pipeline->func_open_audio_output)
        return nullptr;
    return pipeline->func_open_audio_output(pipeline, ffp);
}

FFPipenode *ffpipeline_init_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    if (!pipeline || !pipeline->func_init_video_decoder)
        return nullptr;
    return pipeline->func_init_video_decoder(pipeline, ffp);
}

int ffpipeline_config_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    if (!pipeline || !pipeline->func_config_video_decoder)
        return -1;
    return pipeline->func_config_video_decoder(pipeline, ffp);
}

FFPipenode *ffpipenode_alloc(size_t opaque_size)
{
    FFPipenode *node = static_cast<FFPipenode *>(calloc(1, sizeof(FFPipenode)));
    if (!node)
        return nullptr;
    node->opaque = static_cast<FFPipenode_Opaque *>(calloc(1, opaque_size ? opaque_size : 1));
    node->mutex = SDL_CreateMutex();
    // Both results are tested together, so one path undoes whichever of the two succeeded.
    if (!node->opaque || !node->mutex) {
        free(node->opaque);
        SDL_DestroyMutexP(&node->mutex);
        free(node);
        return nullptr;
    }
    return node;
}

void ffpipenode_free(FFPipenode *node)
{
    if (!node)
        return;
    if (node->func_destroy)
        node->func_destroy(node);
    SDL_DestroyMutexP(&node->mutex);
    free(node->opaque);
    *node = FFPipenode{};
    free(node);
}

void ffpipenode_free_p(FFPipenode **node)
{
    if (!node)
        return;
    ffpipenode_free(*node);
    *node = nullptr;
}

int ffpipenode_run_sync(FFPipenode *node)
{
    if (!node || !node->func_run_sync)
        return -1;
    return node->func_run_sync(node);
}

int ffpipenode_flush(FFPipenode *node)
{
    // Unlike in ffpipenode_run_sync, a missing slot counts as success. The software node sets no
    // func_flush, so flushing it returns 0.
    if (!node || !node->func_flush)
        return 0;
    return node->func_flush(node);
}

/* ------------------------------------------------------------------------
 * The software pipeline and its video decoder node.
 */

static const SDL_Class g_pipeline_class = {"ffpipeline_ffplay"};

// The player is borrowed, not owned: ffp_destroy frees the pipeline and the node before the player
// itself.
struct FFPipeline_Opaque {
    FFPlayer *ffp;
};

struct FFPipenode_Opaque {
    FFPlayer *ffp;
};

static void func_destroy_pipeline(FFPipeline *) {}

static FFPipenode *func_open_video_decoder(FFPipeline *pipeline, FFPlayer *ffp)
{
    // The player given at creation wins; the argument counts only when the pipeline was created
    // with null.
    return ffpipenode_create_video_decoder_from_ffplay(pipeline->opaque->ffp ? pipeline->opaque->ffp : ffp);
}

static SDL_Aout *func_open_audio_output(FFPipeline *, FFPlayer *)
{
    // ffp_prepare_async_l fails with -1 when it gets null from this slot, so a player with this
    // pipeline needs its aout set before it is prepared.
    return nullptr;
}

FFPipeline *ffpipeline_create_from_ffplay(FFPlayer *ffp)
{
    FFPipeline *pipeline = ffpipeline_alloc(&g_pipeline_class, sizeof(FFPipeline_Opaque));
    if (!pipeline)
        return nullptr;
    pipeline->opaque->ffp = ffp;
    pipeline->func_destroy = func_destroy_pipeline;
    pipeline->func_open_video_decoder = func_open_video_decoder;
    pipeline->func_open_audio_output = func_open_audio_output;
    return pipeline;
}

static void func_destroy_node(FFPipenode *) {}

static int func_run_sync(FFPipenode *node)
{
    return ffp_video_thread(node->opaque->ffp);
}

FFPipenode *ffpipenode_create_video_decoder_from_ffplay(FFPlayer *ffp)
{
    FFPipenode *node = ffpipenode_alloc(sizeof(FFPipenode_Opaque));
    if (!node)
        return nullptr;
    node->opaque->ffp = ffp;
    node->func_destroy = func_destroy_node;
    node->func_run_sync = func_run_sync;
    if (ffp) {
        /* The node is made once the video decoder holds its codec context. */
        const AVCodecContext *avctx = ffp->is ? ffp->is->viddec.avctx : nullptr;
        // Without an open stream the codec name is null, and the stored text is then "avcodec, "
        // with nothing after the comma.
        ffp_set_video_codec_info(ffp, "avcodec", avctx ? avcodec_get_name(avctx->codec_id) : nullptr);
        ffp->stat.vdec_type = 1;
    }
    return node;
}

}  // extern "C"
