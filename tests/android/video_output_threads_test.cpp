// The Android video output across threads: a refresh-like thread shows
// pictures (copied and drawn with GLES2) while the API thread changes the
// window; every window and EGL step runs under the output's mutex. MediaCodec
// pictures: buffer proxies obtained and released on three threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/frame.h>
}

#include "android/mediacodec/sdl_amediacodec_java.h"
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
    // Paced like a refresh thread: a loop that takes the output's mutex
    // back at once starves the API thread's window changes.
    std::thread refresh([&] {
        for (int i = 0; !stop; i++) {
            if (SDL_VoutDisplayYUVOverlay(vout, i % 4 ? gl : copy) >= 0)
                shown++;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // After each change to a window, pictures reach it (copied and drawn)
    // before the next change; without a window there is nothing to wait for.
    for (int i = 0; i < 12; i++) {
        ANativeWindow *window = i % 5 == 4 ? nullptr : windows[i % 2];
        SDL_VoutAndroid_SetNativeWindow(vout, window);
        if (!window) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        int target = shown.load() + 5;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (shown.load() < target && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_GE(shown.load(), target) << "no picture shown after window change " << i;
    }
    stop = true;
    refresh.join();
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

// A decoder-like thread fills surface overlays with new proxies and queues
// them; a refresh-like thread shows them (giving the proxies back); the API
// thread swaps the codec meanwhile. Ids stay unique and ordered, and every
// proxy comes back to the pool.
TEST(VideoOutputThreads, ProxiesTravelBetweenDecoderAndRefreshThreads)
{
    ANativeWindow *window = morvu_native_window_create(64, 64, WINDOW_FORMAT_RGBX_8888);
    SDL_Vout *vout = SDL_VoutAndroid_CreateForANativeWindow();
    SDL_VoutAndroid_SetNativeWindow(vout, window);
    SDL_AMediaCodec *codecs[2] = {SDL_AMediaCodecDummy_create(), SDL_AMediaCodecDummy_create()};
    SDL_VoutAndroid_setAMediaCodec(vout, codecs[0]);
    constexpr int kOverlays = 3, kPictures = 300;
    std::mutex m;
    std::condition_variable cv;
    std::deque<SDL_VoutOverlay *> free_overlays, queued;
    for (int i = 0; i < kOverlays; i++)
        free_overlays.push_back(SDL_Vout_CreateOverlay(64, 64, PIX_FMT_AMC_SURFACE, vout));
    std::atomic<bool> ids_in_order{true};
    std::thread decoder([&] {
        AVFrame *f = av_frame_alloc();
        f->format = PIX_FMT_AMC_SURFACE;
        f->width = f->height = 64;
        for (int i = 0; i < kPictures; i++) {
            SDL_VoutOverlay *o;
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return !free_overlays.empty(); });
                o = free_overlays.front();
                free_overlays.pop_front();
            }
            SDL_AMediaCodecBufferInfo info{0, 0, i, AMEDIACODEC__BUFFER_FLAG_FAKE_FRAME};
            SDL_AMediaCodec *codec = SDL_VoutAndroid_peekAMediaCodec(vout);
            SDL_AMediaCodecBufferProxy *p =
                SDL_VoutAndroid_obtainBufferProxy(vout, SDL_AMediaCodec_getSerial(codec), i % 4, &info);
            if (!p || p->buffer_id != i)
                ids_in_order = false;
            f->opaque = p;
            SDL_VoutFillFrameYUVOverlay(o, f);
            std::lock_guard<std::mutex> l(m);
            queued.push_back(o);
            cv.notify_all();
        }
        av_frame_free(&f);
    });
    std::thread refresh([&] {
        for (int i = 0; i < kPictures; i++) {
            SDL_VoutOverlay *o;
            {
                std::unique_lock<std::mutex> l(m);
                cv.wait(l, [&] { return !queued.empty(); });
                o = queued.front();
                queued.pop_front();
            }
            SDL_VoutDisplayYUVOverlay(vout, o);
            std::lock_guard<std::mutex> l(m);
            free_overlays.push_back(o);
            cv.notify_all();
        }
    });
    for (int i = 0; i < 20; i++) {
        SDL_VoutAndroid_setAMediaCodec(vout, i % 3 == 2 ? nullptr : codecs[i % 2]);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    decoder.join();
    refresh.join();
    EXPECT_TRUE(ids_in_order.load());
    // Every proxy is back: as many as were ever made come out of the pool
    // again, each once.
    std::vector<SDL_AMediaCodecBufferProxy *> again;
    for (int i = 0; i < kOverlays + 1; i++)
        again.push_back(SDL_VoutAndroid_obtainBufferProxy(vout, 0, 0, nullptr));
    for (size_t i = 0; i < again.size(); i++)
        for (size_t j = i + 1; j < again.size(); j++)
            EXPECT_NE(again[i], again[j]);
    EXPECT_EQ(again.back()->buffer_id, kPictures + kOverlays);
    for (SDL_AMediaCodecBufferProxy *p : again)
        SDL_VoutAndroid_releaseBufferProxyP(vout, &p, false);
    for (SDL_VoutOverlay *o : free_overlays)
        SDL_VoutFreeYUVOverlay(o);
    SDL_VoutAndroid_setAMediaCodec(vout, nullptr);
    for (SDL_AMediaCodec *&c : codecs) {
        EXPECT_EQ(c->ref_count, 1);
        SDL_AMediaCodec_decreaseReferenceP(&c);
    }
    SDL_VoutAndroid_SetNativeWindow(vout, nullptr);
    SDL_VoutFree(vout);
    ANativeWindow_release(window);
}

}  // namespace
