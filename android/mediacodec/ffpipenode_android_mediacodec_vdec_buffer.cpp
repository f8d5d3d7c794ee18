#include "android/mediacodec/ffpipenode_android_mediacodec_vdec_internal.h"

extern "C" FFPipenode *ffpipenode_create_video_decoder_from_android_mediacodec_buffer(FFPlayer *, FFPipeline *,
                                                                                      SDL_Vout *)
{
    // Not available yet: the player decodes in software.
    return nullptr;
}
