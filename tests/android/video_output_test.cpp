// The Android video output on real EGL/GLES2 (Mesa) and the native-window
// stand-in: the GLES2 renderer against FFmpeg's own conversion, the
// geometry, the EGL objects' lifecycle, and the copy into window buffers.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "android/video/android_nativewindow.h"
#include "android/video/android_vout.h"
#include "android/video/vyx_egl.h"
#include "android/video/vyx_gles2.h"
#include "log_capture.hpp"
#include "morvu_egl_shim.h"
#include "morvu_native_window_host.h"
#include "player/sdl/sdl_vout_overlay_ffmpeg.h"

namespace {

using morvu::test::LogCapture;

const uint32_t kRV32 = SDL_FCC_RV32, kRV24 = SDL_FCC_RV24, kRV16 = SDL_FCC_RV16, kI420 = SDL_FCC_I420,
               kYV12 = SDL_FCC_YV12, kI4AL = SDL_FCC_I4AL, kBGRA = SDL_FCC_BGRA, kES2 = SDL_FCC__ES2,
               kAMC = SDL_FCC__AMC;

std::string fourcc(uint32_t f)
{
    return std::string(reinterpret_cast<const char *>(&f), 4);
}

struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

uint32_t hash(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    x ^= x >> 16;
    return x;
}

// A picture with sharp luma (every pixel its own value) and chroma
// constant over 32 x 32 blocks (U and V unlike each other), so that a
// swapped plane, a flip or a wrong crop cannot pass. Planes are padded to
// 64 pixels, chroma rows exactly half the luma rows.
Frame make_picture(int w, int h, AVPixelFormat fmt, uint32_t seed = 1)
{
    Frame f(av_frame_alloc());
    f->format = fmt;
    f->width = w;
    f->height = h;
    int padded = (w + 63) & ~63;
    int lines[4] = {};
    av_image_fill_linesizes(lines, fmt, padded);
    for (int i = 0; i < 4; i++)
        f->linesize[i] = lines[i];
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(fmt);
    bool deep = d->comp[0].depth > 8;
    int csh = d->log2_chroma_h;
    int csw = d->log2_chroma_w;
    for (int p = 0; p < 3; p++) {
        int rows = p ? -((-h) >> csh) : h;
        f->buf[p] = av_buffer_allocz(size_t(f->linesize[p]) * rows + 64);
        f->data[p] = f->buf[p]->data;
        int cols = p ? -((-w) >> csw) : w;
        for (int y = 0; y < rows; y++) {
            for (int x = 0; x < cols; x++) {
                int v;
                if (p == 0) {
                    v = 16 + int(hash(seed * 7919 + uint32_t(y * 4096 + x)) % 220);  // 16..235
                } else {
                    int bx = (x << csw) / 32, by = (y << csh) / 32;
                    v = 40 + int(hash(seed * 31 + uint32_t(by * 256 + bx) * 2 + uint32_t(p)) % 176);  // 40..215
                }
                if (deep) {
                    uint16_t s = uint16_t(v * 4 + (p == 0 ? int(hash(uint32_t(x + y)) % 4) : 0));
                    memcpy(f->data[p] + y * f->linesize[p] + 2 * x, &s, 2);
                } else {
                    f->data[p][y * f->linesize[p] + x] = uint8_t(v);
                }
            }
        }
    }
    return f;
}

// FFmpeg's conversion of the picture to RGBA, BT.709 limited range.
std::vector<uint8_t> swscale_rgba(const AVFrame *f)
{
    SwsContext *sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                     AV_PIX_FMT_RGBA, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                     nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    const int *cs = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, cs, 0, cs, 1, 0, 1 << 16, 1 << 16);
    std::vector<uint8_t> out(size_t(f->width) * f->height * 4);
    uint8_t *dst[4] = {out.data()};
    int dst_lines[4] = {f->width * 4};
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dst_lines);
    sws_freeContext(sws);
    return out;
}

// The overlay's own RGB pixels as RGBA.
std::vector<uint8_t> overlay_rgba(const SDL_VoutOverlay *o)
{
    std::vector<uint8_t> out(size_t(o->w) * o->h * 4);
    for (int y = 0; y < o->h; y++) {
        const uint8_t *row = o->pixels[0] + size_t(y) * o->pitches[0];
        for (int x = 0; x < o->w; x++) {
            uint8_t *px = &out[(size_t(y) * o->w + x) * 4];
            if (o->format == kRV16) {
                uint16_t v;
                memcpy(&v, row + 2 * x, 2);
                int r = v >> 11, g = (v >> 5) & 63, b = v & 31;
                px[0] = uint8_t((r * 255 + 15) / 31);
                px[1] = uint8_t((g * 255 + 31) / 63);
                px[2] = uint8_t((b * 255 + 15) / 31);
            } else {
                int bpp = o->format == kRV24 ? 3 : 4;
                memcpy(px, row + bpp * x, 3);
            }
            px[3] = 255;
        }
    }
    return out;
}

struct Posted {
    MorvuPostedFrame info{};
    std::vector<uint8_t> pixels;
};

Posted last_posted(ANativeWindow *w)
{
    Posted p;
    size_t n = morvu_native_window_frame_count(w);
    if (n == 0)
        return p;
    morvu_native_window_frame_info(w, n - 1, &p.info);
    p.pixels.resize(p.info.size);
    morvu_native_window_frame_pixels(w, n - 1, p.pixels.data(), p.pixels.size());
    return p;
}

struct Window {
    ANativeWindow *w;
    Window(int width, int height, int format) : w(morvu_native_window_create(width, height, format)) {}
    ~Window() { ANativeWindow_release(w); }
    operator ANativeWindow *() const { return w; }
};

struct Vout {
    SDL_Vout *v = SDL_VoutAndroid_CreateForANativeWindow();
    explicit Vout(uint32_t overlay_format = kRV32) { v->overlay_format = overlay_format; }
    ~Vout() { SDL_VoutFree(v); }
    operator SDL_Vout *() const { return v; }
    VYX_EGL *egl() const
    {
        // The EGL wrapper is the private block's last field.
        return *reinterpret_cast<VYX_EGL **>(reinterpret_cast<char *>(v->opaque) + sizeof(void *) * 2);
    }
};

struct Overlay {
    SDL_VoutOverlay *o;
    Overlay(SDL_Vout *vout, const AVFrame *f) : o(SDL_Vout_CreateOverlay(f->width, f->height, f->format, vout))
    {
        EXPECT_NE(o, nullptr);
        if (o)
            EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(o, f), 0);
    }
    ~Overlay() { SDL_VoutFreeYUVOverlay(o); }
    operator SDL_VoutOverlay *() const { return o; }
};

MorvuEglCounters counters()
{
    MorvuEglCounters c;
    morvu_egl_shim_counters(&c);
    return c;
}

class VideoOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        morvu_egl_shim_reset_counters();
        morvu_egl_shim_set_no_config(0);
        morvu_egl_shim_set_fail_size_query(0);
        live_before_ = morvu_native_window_live_count();
    }
    void TearDown() override
    {
        morvu_egl_shim_set_no_config(0);
        morvu_egl_shim_set_fail_size_query(0);
        EXPECT_EQ(morvu_native_window_live_count(), live_before_) << "a window was left";
        MorvuEglCounters c = counters();
        EXPECT_EQ(c.window_surfaces_created, c.window_surfaces_destroyed);
        EXPECT_EQ(c.contexts_created, c.contexts_destroyed);
        EXPECT_EQ(c.displays_initialized, c.displays_terminated);
    }
    int live_before_ = 0;
};

// ---- the renderer against FFmpeg ----

struct RenderCase {
    uint32_t kind;            // the overlay's FOURCC
    uint32_t overlay_format;  // the output's overlay format when the overlay is made
    uint32_t display_format;  // and when it is shown
    AVPixelFormat source;
    int w, h;
    int tolerance;
};

class RendererAgainstFFmpeg : public VideoOutput, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(RendererAgainstFFmpeg, PostedFrameMatchesPerPixel)
{
    const RenderCase &c = GetParam();
    Window win(64, 64, WINDOW_FORMAT_RGBX_8888);
    Vout vout(c.overlay_format);
    Frame pic = make_picture(c.w, c.h, c.source);
    Overlay ov(vout, pic.get());
    ASSERT_EQ(ov.o->format, c.kind);
    vout.v->overlay_format = c.display_format;
    SDL_VoutAndroid_SetNativeWindow(vout, win);
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), 1);
    Posted p = last_posted(win);
    ASSERT_EQ(p.info.producer, MORVU_PRODUCER_EGL);
    ASSERT_EQ(p.info.width, c.w);
    ASSERT_EQ(p.info.height, c.h);
    ASSERT_EQ(p.pixels.size(), size_t(c.w) * c.h * 4);

    bool yuv = c.kind == kI420 || c.kind == kYV12 || c.kind == kI4AL;
    std::vector<uint8_t> want = yuv ? swscale_rgba(pic.get()) : overlay_rgba(ov);
    long compared = 0, bad = 0;
    int worst = 0;
    for (int y = 0; y < c.h; y++) {
        for (int x = 0; x < c.w; x++) {
            // Chroma is compared off its block edges (the GL sampler
            // interpolates across them, swscale does not).
            if (yuv && ((x % 32) < 3 || (x % 32) > 28 || (y % 32) < 3 || (y % 32) > 28 || x > c.w - 3 ||
                        y > c.h - 3))
                continue;
            const uint8_t *g = &p.pixels[(size_t(y) * c.w + x) * 4];
            const uint8_t *r = &want[(size_t(y) * c.w + x) * 4];
            for (int k = 0; k < 3; k++) {
                int d = std::abs(int(g[k]) - int(r[k]));
                worst = std::max(worst, d);
                if (d > c.tolerance && bad++ < 5)
                    ADD_FAILURE() << fourcc(c.kind) << " " << c.w << "x" << c.h << " pixel (" << x << "," << y
                                  << ") channel " << k << ": " << int(g[k]) << " vs " << int(r[k]);
            }
            compared++;
        }
    }
    EXPECT_EQ(bad, 0) << "worst difference " << worst;
    EXPECT_GT(compared, long(c.w) * c.h / 2);
    RecordProperty("worst", worst);
}

std::vector<RenderCase> render_cases()
{
    std::vector<RenderCase> v;
    for (auto [w, h] : {std::pair{641, 361}, std::pair{1900, 1080}}) {
        // "RV16" and "RV32" go to GLES2 only with "_ES2" as the output's format.
        v.push_back({kRV16, kRV16, kES2, AV_PIX_FMT_YUV420P, w, h, 2});
        v.push_back({kRV24, kRV24, kRV24, AV_PIX_FMT_YUV420P, w, h, 1});
        v.push_back({kRV32, kRV32, kES2, AV_PIX_FMT_YUV420P, w, h, 1});
        v.push_back({kI420, kI420, kI420, AV_PIX_FMT_YUV420P, w, h, 4});
        v.push_back({kYV12, kES2, kES2, AV_PIX_FMT_YUV420P, w, h, 4});
        v.push_back({kI4AL, kES2, kES2, AV_PIX_FMT_YUV444P10LE, w, h, 4});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RendererAgainstFFmpeg, ::testing::ValuesIn(render_cases()),
                         [](const ::testing::TestParamInfo<RenderCase> &i) {
                             std::string n = fourcc(i.param.kind) + "_" + std::to_string(i.param.w) + "x" +
                                             std::to_string(i.param.h);
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });

}  // namespace
