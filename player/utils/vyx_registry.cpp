// Process-wide registries: the player's own media modules and the two
// data-output callbacks.
#include "player/vyx_utils.h"

#include <android/log.h>

#include <atomic>
#include <mutex>

namespace {

std::once_flag g_modules_once;
std::atomic<VyxAudioOutputCallback> g_audio_output_callback{nullptr};
std::atomic<VyxVideoOutputCallback> g_video_output_callback{nullptr};

}  // namespace

extern "C" void vyxav_register_all(void)
{
    // FFmpeg 4.3 registers its codecs, formats and protocols by itself;
    // what is left here is the place for the player's own modules.
    std::call_once(g_modules_once, [] {
        __android_log_print(ANDROID_LOG_INFO, "VEZARAZA", "===== custom modules begin =====\n");
        __android_log_print(ANDROID_LOG_INFO, "VEZARAZA", "===== custom modules end =====\n");
    });
}

extern "C" void vyxav_register_audio_output_callback(VyxAudioOutputCallback callback)
{
    g_audio_output_callback.store(callback, std::memory_order_release);
}

extern "C" VyxAudioOutputCallback vyxav_get_audio_output_callback(void)
{
    return g_audio_output_callback.load(std::memory_order_acquire);
}

extern "C" void vyxav_register_video_output_callback(VyxVideoOutputCallback callback)
{
    g_video_output_callback.store(callback, std::memory_order_release);
}

extern "C" VyxVideoOutputCallback vyxav_get_video_output_callback(void)
{
    return g_video_output_callback.load(std::memory_order_acquire);
}
