/*
 * A pipeline for this machine: audio through the host audio output,
 * video decoded in software by the engine's own decoder node.
 */
#ifndef MORVU_PLATFORM_HOST_PIPELINE_H
#define MORVU_PLATFORM_HOST_PIPELINE_H

#include "platform/host/host_aout.h"
#include "player/ff_ffpipeline.h"

#ifdef __cplusplus
extern "C" {
#endif

/* cfg is copied (null: the defaults); texts it points to, such as the WAV
 * path, must outlive the pipeline. Null when out of memory. */
FFPipeline *ffpipeline_create_host(const HostAoutConfig *cfg);

#ifdef __cplusplus
}
#endif

#endif /* MORVU_PLATFORM_HOST_PIPELINE_H */
