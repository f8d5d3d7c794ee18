// The Android video output across threads: a refresh-like thread shows
// pictures (copied and drawn with GLES2) while the API thread changes the
// window; every window and EGL step runs under the output's mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "android/video/android_vout.h"
#include "mesa_pin.hpp"
#include "morvu_egl_shim.h"
#include "morvu_native_window_host.h"

namespace {

TEST(VideoOutputThreads, WindowChangesWhileAnotherThreadDisplays)
{
    int live_before = morvu_native_window_live_count();
    ANativeWindow *windows[2] = {morvu_native_window_create(320, 240, WINDOW_FORMAT_RGBX_8888),
                                 morvu_native_window_create(320, 240, WINDOW_FORMAT_RGBX_8888)};
    SDL_Vout *vout = SDL_VoutAndroid_CreateForANativeWindow();
    SDL_VoutSetOverlayFormat(vout, SDL_FCC_I420);
    AVFrame *pic = av_frame_alloc();
    pic->format = AV_PIX_FMT_YUV420P;
    pic->width = 320;
    pic->height = 240;
    ASSERT_EQ(av_frame_get_buffer(pic, 0), 0);
    for (int p = 0; p < 3; p++)
        memset(pic->data[p], 128, size_t(pic->linesize[p]) * (p ? 120 : 240));
    SDL_VoutOverlay *gl = SDL_Vout_CreateOverlay(320, 240, AV_PIX_FMT_YUV420P, vout);
    SDL_VoutSetOverlayFormat(vout, SDL_FCC_RV32);
    SDL_VoutOverlay *copy = SDL_Vout_CreateOverlay(320, 240, AV_PIX_FMT_YUV420P, vout);
    ASSERT_TRUE(gl && copy);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(gl, pic), 0);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(copy, pic), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> shown{0};
    std::thread refresh([&] {
        for (int i = 0; !stop; i++)
            if (SDL_VoutDisplayYUVOverlay(vout, i % 4 ? gl : copy) >= 0)
                shown++;
    });
    for (int i = 0; i < 12; i++) {
        SDL_VoutAndroid_SetNativeWindow(vout, i % 5 == 4 ? nullptr : windows[i % 2]);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stop = true;
    refresh.join();
    EXPECT_GT(shown.load(), 0);
    SDL_VoutAndroid_SetNativeWindow(vout, nullptr);
    for (ANativeWindow *w : windows)
        EXPECT_EQ(morvu_native_window_ref_count(w), 1);
    SDL_VoutFreeYUVOverlay(gl);
    SDL_VoutFreeYUVOverlay(copy);
    SDL_VoutFree(vout);
    av_frame_free(&pic);
    MorvuEglCounters c;
    morvu_egl_shim_counters(&c);
    EXPECT_EQ(c.window_surfaces_created, c.window_surfaces_destroyed);
    EXPECT_EQ(c.contexts_created, c.contexts_destroyed);
    EXPECT_EQ(c.displays_initialized, c.displays_terminated);
    for (ANativeWindow *w : windows)
        ANativeWindow_release(w);
    EXPECT_EQ(morvu_native_window_live_count(), live_before);
}

}  // namespace
