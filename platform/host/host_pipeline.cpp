/*
 * Builds a pipeline whose opaque part holds the audio configuration; each audio open creates a new
 * output from that stored copy, while video goes to the engine's own decoder node.
 */
#include "platform/host/host_pipeline.h"

struct FFPipeline_Opaque {
    HostAoutConfig aout_config;
};

namespace {

const SDL_Class kHostPipelineClass = {"ffpipeline_host"};

SDL_Aout *open_audio_output(FFPipeline *pipeline, FFPlayer *)
{
    return SDL_AoutHost_Create(&pipeline->opaque->aout_config);
}

FFPipenode *open_video_decoder(FFPipeline *, FFPlayer *ffp)
{
    return ffpipenode_create_video_decoder_from_ffplay(ffp);
}

}  // namespace

extern "C" FFPipeline *ffpipeline_create_host(const HostAoutConfig *cfg)
{
    FFPipeline *pipeline = ffpipeline_alloc(&kHostPipelineClass, sizeof(FFPipeline_Opaque));
    if (!pipeline)
        return nullptr;
    // Must be filled before the pipeline is returned, since open_audio_output reads it
    // unconditionally.
    if (cfg)
        pipeline->opaque->aout_config = *cfg;
    else
        SDL_AoutHost_DefaultConfig(&pipeline->opaque->aout_config);
    pipeline->func_open_audio_output = open_audio_output;
    pipeline->func_open_video_decoder = open_video_decoder;
    return pipeline;
}
