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
#include "android/video/android_vout_overlay_amediacodec.h"
#include "android/video/vyx_egl.h"
#include "android/video/vyx_gles2.h"
#include "log_capture.hpp"
#include "mesa_pin.hpp"
#include "morvu_egl_shim.h"
#include "morvu_native_window_host.h"
#include "player/sdl/sdl_vout_overlay_ffmpeg.h"

namespace {

using morvu::test::LogCapture;

// Two of these name more than a pixel layout: kES2 is given to outputs as their overlay format to
// reach GLES2, and kAMC marks MediaCodec overlays. Handed to the renderer as overlay formats, both
// are refused.
const uint32_t kRV32 = SDL_FCC_RV32, kRV24 = SDL_FCC_RV24, kRV16 = SDL_FCC_RV16, kI420 = SDL_FCC_I420,
               kYV12 = SDL_FCC_YV12, kI4AL = SDL_FCC_I4AL, kBGRA = SDL_FCC_BGRA, kES2 = SDL_FCC__ES2,
               kAMC = SDL_FCC__AMC;

// Reads the four bytes in memory order, so the lowest byte comes first on a little-endian machine.
// The length is given because the bytes have no terminator.
std::string fourcc(uint32_t f)
{
    return std::string(reinterpret_cast<const char *>(&f), 4);
}

// av_frame_free wants the address of the pointer and clears it; here that is the deleter's own
// copy. It also drops the references in buf[], which is how the planes of make_picture are freed.
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameDeleter>;

// Mixes an index into a repeatable pseudo-random value. The xor-shifts and the odd multipliers are
// reversible, so different indices give different 32-bit results; values repeat only after the
// callers' modulo.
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
    // Rounds the width up to a multiple of 64: 641 becomes 704 and 1900 becomes 1920, while 320
    // stays. The first two therefore have padding to the right of the picture.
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
        // Negating before and after the shift rounds the division up instead of down. With 361
        // rows and a shift of 1, -361 >> 1 is -181, so there are 181 chroma rows and the odd last
        // luma row has chroma too.
        int rows = p ? -((-h) >> csh) : h;
        // The plane belongs to buf[p] and data[p] merely points into it, so freeing the frame
        // frees the pixels. The padding stays zero, which makes it stand out if it is ever
        // sampled.
        f->buf[p] = av_buffer_allocz(size_t(f->linesize[p]) * rows + 64);
        f->data[p] = f->buf[p]->data;
        int cols = p ? -((-w) >> csw) : w;
        for (int y = 0; y < rows; y++) {
            for (int x = 0; x < cols; x++) {
                int v;
                if (p == 0) {
                    // Multiplying the row by 4096 gives each pixel its own hash input as long as
                    // the picture is narrower than 4096.
                    v = 16 + int(hash(seed * 7919 + uint32_t(y * 4096 + x)) % 220);  // 16..235
                } else {
                    // The block is found in luma coordinates, so the pattern lies in the same
                    // place for each subsampling. With half-width chroma, sample x = 16 is luma
                    // column 32 and starts block 1.
                    int bx = (x << csw) / 32, by = (y << csh) / 32;
                    // Twice the block number plus the plane keeps U and V inputs apart: block 0
                    // uses 1 and 2, block 1 uses 3 and 4.
                    v = 40 + int(hash(seed * 31 + uint32_t(by * 256 + bx) * 2 + uint32_t(p)) % 176);  // 40..215
                }
                if (deep) {
                    // Scales the 8-bit value to 10 bits. Luma also gets 0 to 3 in its two low
                    // bits, so that the extra depth carries something; chroma stays constant
                    // within its block.
                    uint16_t s = uint16_t(v * 4 + (p == 0 ? int(hash(uint32_t(x + y)) % 4) : 0));
                    // linesize counts bytes, not samples, hence the factor of 2 on x alone.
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
    // SWS_POINT takes the nearest chroma sample without blending neighbours. That differs from the
    // GL sampler at chroma block edges, which is why the comparison leaves those out.
    SwsContext *sws = sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                     AV_PIX_FMT_RGBA, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr,
                                     nullptr, nullptr);
    // An ASSERT would not compile here, because it returns from the function without a value.
    EXPECT_NE(sws, nullptr);
    const int *cs = sws_getCoefficients(SWS_CS_ITU709);
    // The 0 and the 1 after the tables are the source and destination ranges: limited in, full
    // out. Brightness is 0, and contrast and saturation are 1.0 in 16.16 fixed point.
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
            // Widens 5 and 6 bits to 8 with rounding: a red of 31 gives 255 and a red of 16 gives
            // (16 * 255 + 15) / 31 = 132. The memcpy avoids an unaligned or mistyped read.
            if (o->format == kRV16) {
                uint16_t v;
                memcpy(&v, row + 2 * x, 2);
                int r = v >> 11, g = (v >> 5) & 63, b = v & 31;
                px[0] = uint8_t((r * 255 + 15) / 31);
                px[1] = uint8_t((g * 255 + 31) / 63);
                px[2] = uint8_t((b * 255 + 15) / 31);
            } else {
                // Takes the first three bytes as R, G, B in memory order. The fourth byte of a
                // 32-bit pixel is ignored, and alpha is set to 255 below.
                int bpp = o->format == kRV24 ? 3 : 4;
                memcpy(px, row + bpp * x, 3);
            }
            px[3] = 255;
        }
    }
    return out;
}

// With no frame posted, info stays zero and pixels empty, so a test's size or producer check fails
// before a pixel is read.
struct Posted {
    MorvuPostedFrame info{};
    std::vector<uint8_t> pixels;
};

Posted last_posted(ANativeWindow *w)
{
    Posted p;
    // The count is unsigned, so the return on 0 also keeps n - 1 from wrapping round.
    size_t n = morvu_native_window_frame_count(w);
    if (n == 0)
        return p;
    morvu_native_window_frame_info(w, n - 1, &p.info);
    p.pixels.resize(p.info.size);
    morvu_native_window_frame_pixels(w, n - 1, p.pixels.data(), p.pixels.size());
    return p;
}

// Holds the reference that creation gives. Reference counts in the tests include it, so 1 means
// that nobody but the test still holds the window.
struct Window {
    ANativeWindow *w;
    Window(int width, int height, int format) : w(morvu_native_window_create(width, height, format)) {}
    ~Window() { ANativeWindow_release(w); }
    operator ANativeWindow *() const { return w; }
};

// The overlay format is consulted twice: when an overlay is made from this output, and again when
// one is shown. Tests may change v->overlay_format between the two.
struct Vout {
    SDL_Vout *v = SDL_VoutAndroid_CreateForANativeWindow();
    explicit Vout(uint32_t overlay_format = kRV32) { v->overlay_format = overlay_format; }
    ~Vout() { SDL_VoutFree(v); }
    operator SDL_Vout *() const { return v; }
    // Reaches the pointer through a local copy of the private block's layout. The fields before it
    // must keep the same types and order as the real block, or the pointer is read from the wrong
    // offset.
    VYX_EGL *egl() const
    {
        // The EGL wrapper is the private block's last field.
        struct List {
            void *items;
            size_t capacity, size;
        };
        struct Opaque {
            void *window, *codec;
            int warned, next_buffer_id;
            List all, free_list;
            VYX_EGL *egl;
        };
        return reinterpret_cast<Opaque *>(v->opaque)->egl;
    }
};

// Creating the overlay fixes its format from the output's overlay_format and the picture's pixel
// format, and filling converts the picture into it. The output's format must therefore be set
// before this constructor runs.
struct Overlay {
    SDL_VoutOverlay *o;
    Overlay(SDL_Vout *vout, const AVFrame *f) : o(SDL_Vout_CreateOverlay(f->width, f->height, f->format, vout))
    {
        EXPECT_NE(o, nullptr);
        if (o) {
            EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(o, f), 0);
        }
    }
    ~Overlay() { SDL_VoutFreeYUVOverlay(o); }
    operator SDL_VoutOverlay *() const { return o; }
};

// Counts matching log lines, not occurrences: a line that holds the text twice adds 1.
int count_lines(const LogCapture &log, const std::string &text)
{
    int n = 0;
    for (const auto &l : log.lines())
        n += l.text.find(text) != std::string::npos;
    return n;
}

// Returns a snapshot. Later EGL calls do not change it, so a test that wants fresh numbers calls
// this again.
MorvuEglCounters counters()
{
    MorvuEglCounters c;
    morvu_egl_shim_counters(&c);
    return c;
}

// Checks after each test that what it created was given back. The test's local objects are already
// destroyed when TearDown runs, so windows, outputs and overlays held in the wrappers have had
// their chance to let go.
class VideoOutput : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Counters start from zero so that the balance in TearDown concerns one test. The two
        // failure switches are cleared here and in TearDown because a failed ASSERT leaves a test
        // before it can switch them back.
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
    // The largest difference accepted in one 8-bit channel. The planar cases allow 4, since GL and
    // swscale each do their own conversion; the RGB cases compare with the overlay's own pixels
    // and allow 1 or 2.
    int tolerance;
};

class RendererAgainstFFmpeg : public VideoOutput, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(RendererAgainstFFmpeg, PostedFrameMatchesPerPixel)
{
    const RenderCase &c = GetParam();
    // The window is deliberately not the picture's size. The posted frame must have the picture's
    // dimensions, so a buffer left at 64 x 64 fails the checks below.
    Window win(64, 64, WINDOW_FORMAT_RGBX_8888);
    Vout vout(c.overlay_format);
    Frame pic = make_picture(c.w, c.h, c.source);
    Overlay ov(vout, pic.get());
    ASSERT_EQ(ov.o->format, c.kind);
    // Changing the output's format now leaves the overlay as it is and affects only how it is
    // shown. The first RGB case makes an RV16 overlay and then shows it with _ES2 set.
    vout.v->overlay_format = c.display_format;
    SDL_VoutAndroid_SetNativeWindow(vout, win);
    // A frame drawn by GLES2 gives 1 and a successful copy gives 0. A failed EGL frame also gives
    // 0, so the producer is checked as well.
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), 1);
    Posted p = last_posted(win);
    ASSERT_EQ(p.info.producer, MORVU_PRODUCER_EGL);
    ASSERT_EQ(p.info.width, c.w);
    ASSERT_EQ(p.info.height, c.h);
    // Rules out row padding in the posted frame, even at the odd width 641. The index y * w + x
    // used below depends on it.
    ASSERT_EQ(p.pixels.size(), size_t(c.w) * c.h * 4);

    bool yuv = c.kind == kI420 || c.kind == kYV12 || c.kind == kI4AL;
    // Planar overlays are judged against swscale, because the shader converts them. RGB overlays
    // were converted when they were filled, so their own pixels are the reference and just the
    // drawing is under test.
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
                // The && order makes bad grow only for differences above the tolerance, and stops
                // the messages after five while the count goes on.
                if (d > c.tolerance && bad++ < 5)
                    ADD_FAILURE() << fourcc(c.kind) << " " << c.w << "x" << c.h << " pixel (" << x << "," << y
                                  << ") channel " << k << ": " << int(g[k]) << " vs " << int(r[k]);
            }
            // Counts pixels, whereas bad counts channels.
            compared++;
        }
    }
    EXPECT_EQ(bad, 0) << "worst difference " << worst;
    // Guards against a skip rule that leaves too little to compare. In a full 32-pixel block
    // offsets 3 to 28 remain, 26 of 32 each way, about 66 percent of the pixels and so above the
    // half asked for here.
    EXPECT_GT(compared, long(c.w) * c.h / 2);
    RecordProperty("worst", worst);
}

// Gives six overlay kinds at two sizes. 641 x 361 is odd both ways and exercises the rounding of
// chroma planes; both widths are padded to longer rows, so the crop is exercised too.
std::vector<RenderCase> render_cases()
{
    std::vector<RenderCase> v;
    for (auto [w, h] : {std::pair{641, 361}, std::pair{1900, 1080}}) {
        // "RV16" and "RV32" go to GLES2 only with "_ES2" as the output's format.
        v.push_back({kRV16, kRV16, kES2, AV_PIX_FMT_YUV420P, w, h, 2});
        v.push_back({kRV24, kRV24, kRV24, AV_PIX_FMT_YUV420P, w, h, 1});
        v.push_back({kRV32, kRV32, kES2, AV_PIX_FMT_YUV420P, w, h, 1});
        v.push_back({kI420, kI420, kI420, AV_PIX_FMT_YUV420P, w, h, 4});
        // With _ES2 as the output's format the overlay kind follows from the source: 8-bit 4:2:0
        // gives YV12 here, and 10-bit 4:4:4 gives I4AL in the next case.
        v.push_back({kYV12, kES2, kES2, AV_PIX_FMT_YUV420P, w, h, 4});
        v.push_back({kI4AL, kES2, kES2, AV_PIX_FMT_YUV444P10LE, w, h, 4});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Kinds, RendererAgainstFFmpeg, ::testing::ValuesIn(render_cases()),
                         [](const ::testing::TestParamInfo<RenderCase> &i) {
                             // Builds names such as RV16_641x361. GoogleTest wants names that are
                             // unique and hold just letters, digits and underscores; the kind and
                             // size together are unique in this list.
                             std::string n = fourcc(i.param.kind) + "_" + std::to_string(i.param.w) + "x" +
                                             std::to_string(i.param.h);
                             for (char &ch : n)
                                 if (!isalnum((unsigned char)ch))
                                     ch = '_';
                             return n;
                         });


// ---- geometry ----

struct GravityCase {
    int gravity;
    int frame_w, frame_h, sar_num, sar_den;
    int view_w, view_h;
    // Half the width and height of the drawn rectangle, where 1 reaches the edge of the view, less
    // leaves a border and more runs past the edge.
    float nw, nh;
    const char *log;  // a line the computation logs, or null
};

TEST(RendererGeometry, GravityTable)
{
    // Gravity 0 fills the view, 1 fits the picture inside and 2 covers the view. For 1920 x 1080
    // in 1080 x 1080, fitting scales by 1080 / 1920, so the height takes 0.5625 of the view;
    // covering keeps the full height and the width becomes 1.78 times the view. A SAR of 0 is
    // ignored: 1440 of 1920 is 0.75.
    const GravityCase cases[] = {
        {0, 1920, 1080, 0, 0, 1080, 1080, 1.0f, 1.0f, nullptr},
        {1, 1920, 1080, 0, 0, 1080, 1080, 1.0f, 0.5625f, nullptr},
        {2, 1920, 1080, 0, 0, 1080, 1080, 1920.0f / 1080.0f, 1.0f, nullptr},
        // A 4:3 SAR makes 1440 pixels 1920 units wide.
        {1, 1440, 1080, 4, 3, 1920, 1080, 1.0f, 1.0f, nullptr},
        {2, 1440, 1080, 4, 3, 1080, 1080, 1920.0f / 1080.0f, 1.0f, nullptr},
        {1, 1440, 1080, 0, 1, 1920, 1080, 0.75f, 1.0f, nullptr},
        {1, 1920, 1080, 0, 0, 0, 0, 1.0f, 1.0f, "[GLES2] invalid width/height for gravity aspect"},
        {2, 0, 1080, 0, 0, 1080, 1080, 1.0f, 1.0f, "[GLES2] invalid width/height for gravity aspect"},
        {7, 1920, 1080, 0, 0, 1080, 1080, 1.0f, 1.0f, "[GLES2] unknown gravity 7"},
    };
    for (const GravityCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "gravity " << c.gravity << " frame " << c.frame_w << "x" << c.frame_h
                                          << " view " << c.view_w << "x" << c.view_h);
        // The renderer is a zeroed struct with no GL context behind it, since setting the gravity
        // and computing the vertices are plain arithmetic on its fields.
        VYX_GLES2_Renderer r{};
        r.frame_width = c.frame_w;
        r.frame_height = c.frame_h;
        r.frame_sar_num = c.sar_num;
        r.frame_sar_den = c.sar_den;
        // An out-of-range gravity is stored with a new view size.
        ASSERT_TRUE(VYX_GLES2_Renderer_setGravity(&r, c.gravity, c.view_w + 1, c.view_h));
        // The view size now differs from the previous call by one pixel, for example 1081 to 1080,
        // which is what lets gravity 7 be stored and reach the computation.
        ASSERT_TRUE(VYX_GLES2_Renderer_setGravity(&r, c.gravity, c.view_w, c.view_h));
        EXPECT_EQ(r.gravity, c.gravity);
        EXPECT_EQ(r.vertices_changed, 1);
        // Starts after the gravity is set, so the captured lines come from the vertex computation
        // alone. Cases without an expected message must log nothing.
        LogCapture log;
        VYX_GLES2_Renderer_Vertices_apply(&r);
        // Four x, y pairs in triangle-strip order: bottom left, bottom right, top left, top right.
        const float want[8] = {-c.nw, -c.nh, c.nw, -c.nh, -c.nw, c.nh, c.nw, c.nh};
        for (int i = 0; i < 8; i++)
            EXPECT_NEAR(r.vertices[i], want[i], 1e-5) << "vertex value " << i;
        if (c.log)
            EXPECT_TRUE(log.contains(c.log));
        else
            EXPECT_TRUE(log.lines().empty());
    }
}

TEST(RendererGeometry, SetGravityChangesOnlyOnANewValue)
{
    VYX_GLES2_Renderer r{};
    VYX_GLES2_Renderer_setGravity(&r, 1, 100, 100);
    // Cleared by hand because nothing in this test consumes the flag. Without this, the next check
    // would see the 1 left by the first call.
    r.vertices_changed = 0;
    VYX_GLES2_Renderer_setGravity(&r, 1, 100, 100);
    EXPECT_EQ(r.vertices_changed, 0);
    // Out of range at the same view size: nothing changes.
    VYX_GLES2_Renderer_setGravity(&r, 9, 100, 100);
    EXPECT_EQ(r.vertices_changed, 0);
    EXPECT_EQ(r.gravity, 1);
    VYX_GLES2_Renderer_setGravity(&r, 2, 100, 100);
    EXPECT_EQ(r.vertices_changed, 1);
    EXPECT_EQ(r.gravity, 2);
}

TEST(RendererGeometry, OrthoAndMatrices)
{
    GLfloat m[16];
    // For a cube from -1 to 1 the scale on x and y is 2 / (1 - -1) = 1 and on z it is -2 / 2 = -1,
    // so the result is the identity with z flipped.
    VYX_GLES2_loadOrtho(m, -1, 1, -1, 1, -1, 1);
    for (int i = 0; i < 16; i++)
        EXPECT_FLOAT_EQ(m[i], (i == 0 || i == 5 || i == 15) ? 1.0f : (i == 10 ? -1.0f : 0.0f)) << i;
    // GL matrices are stored by column, so in a 3 x 3 matrix index 5 is the U share of blue and
    // index 6 the V share of red. The red factor tells the two standards apart: 1.793 for BT.709
    // and 1.596 for BT.601.
    const GLfloat *bt709 = VYX_GLES2_getColorMatrix_bt709();
    EXPECT_FLOAT_EQ(bt709[5], 2.112f);
    EXPECT_FLOAT_EQ(bt709[6], 1.793f);
    EXPECT_FLOAT_EQ(VYX_GLES2_getColorMatrix_bt601()[6], 1.596f);
}

// A hand-made RGB overlay whose rows are `row` pixels long.
struct RawOverlay {
    // o points at pitch and planes of this same object, and planes points into data. The object
    // must therefore stay where it was built and outlive each use of o; it is not freed through
    // the SDL functions.
    SDL_VoutOverlay o{};
    uint16_t pitch[3]{};
    uint8_t *planes[3]{};
    std::vector<uint8_t> data;
    RawOverlay(uint32_t format, int w, int h, int row, int bpp)
    {
        o.format = format;
        o.w = w;
        o.h = h;
        o.planes = 1;
        // The pitch is in bytes and must fit 16 bits; the longest row used here is 1920 * 4 =
        // 7680.
        pitch[0] = uint16_t(row * bpp);
        data.assign(size_t(row) * bpp * h, 0x80);
        planes[0] = data.data();
        o.pitches = pitch;
        o.pixels = planes;
    }
};

TEST_F(VideoOutput, CropHidesTheRowPadding)
{
    Window win(64, 64, WINDOW_FORMAT_RGBX_8888);
    VYX_EGL *egl = VYX_EGL_create();
    RawOverlay wide(kRV32, 1900, 8, 1920, 4);
    ASSERT_EQ(VYX_EGL_display(egl, win, &wide.o), EGL_TRUE);
    ASSERT_NE(egl->renderer, nullptr);
    EXPECT_EQ(egl->renderer->buffer_width, 1920);
    // Rows hold 1920 pixels of which 1900 are picture, so the right edge of the texture moves in
    // by 20 / 1920, to about 0.990. Indices 2 and 6 are the x values of the two right-hand
    // corners.
    EXPECT_FLOAT_EQ(egl->renderer->texcoords[2], 1.0f - 20.0f / 1920.0f);
    EXPECT_FLOAT_EQ(egl->renderer->texcoords[6], 1.0f - 20.0f / 1920.0f);
    // Only the row length changes: the crop stays as it was.
    RawOverlay narrower(kRV32, 1900, 8, 1904, 4);
    // Working the crop out again for 1904 would give 1 - 4 / 1904, about 0.998. The check pins the
    // earlier value.
    ASSERT_EQ(VYX_EGL_display(egl, win, &narrower.o), EGL_TRUE);
    EXPECT_FLOAT_EQ(egl->renderer->texcoords[2], 1.0f - 20.0f / 1920.0f);
    // Frees the wrapper and clears the caller's pointer, unlike VYX_EGL_free, which takes the
    // pointer itself.
    VYX_EGL_freep(&egl);
    EXPECT_EQ(egl, nullptr);
}

TEST_F(VideoOutput, NoRendererForOtherFormats)
{
    Window win(64, 64, WINDOW_FORMAT_RGBX_8888);
    VYX_EGL *egl = VYX_EGL_create();
    for (uint32_t f : {kBGRA, kES2, kAMC}) {
        // A new capture for each format, so a message from the previous one cannot satisfy the
        // checks.
        LogCapture log;
        RawOverlay o(f, 16, 16, 16, 4);
        EXPECT_EQ(VYX_EGL_display(egl, win, &o.o), EGL_FALSE) << fourcc(f);
        EXPECT_EQ(egl->renderer, nullptr);
        EXPECT_TRUE(log.contains("[GLES2] unknown format " + fourcc(f)));
        EXPECT_TRUE(log.contains("[EGL] Could not create render."));
        EXPECT_EQ(VYX_GLES2_Renderer_create(&o.o), nullptr);
    }
    EXPECT_EQ(morvu_native_window_frame_count(win), 0u);
    VYX_EGL_free(egl);
}

// ---- EGL lifecycle ----

struct Pictures {
    Frame pic;
    // The default size matches the 320 x 240 windows used below, so those tests do not involve a
    // change of buffer size.
    explicit Pictures(int w = 320, int h = 240, AVPixelFormat f = AV_PIX_FMT_YUV420P) : pic(make_picture(w, h, f)) {}
};

// One output on a 320 x 240 window, with an overlay of its format.
struct OnWindow {
    // The member order matters. The overlay is built from the output and the picture, so both must
    // come before it; destruction runs backwards, freeing the overlay, then the output, and
    // releasing the test's window reference last.
    Window win{320, 240, WINDOW_FORMAT_RGBX_8888};
    Vout vout;
    Pictures p;
    Overlay ov{vout, p.pic.get()};
    explicit OnWindow(uint32_t format) : vout(format) { SDL_VoutAndroid_SetNativeWindow(vout, win); }
};

TEST_F(VideoOutput, FramesOnOneWindowMakeOneDisplaySurfaceAndContext)
{
    OnWindow o(kI420);
    // Binds by reference. A copy would duplicate the raw pointers in the wrappers, and their
    // destructors would release the same objects twice.
    auto &[win, vout, p, ov] = o;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), 1);
        SDL_VoutAndroid_SetNativeWindow(vout, win);  // the same window keeps everything
    }
    MorvuEglCounters c = counters();
    EXPECT_EQ(c.displays_initialized, 1);
    EXPECT_EQ(c.window_surfaces_created, 1);
    EXPECT_EQ(c.contexts_created, 1);
    EXPECT_EQ(c.swaps, 3);
    EXPECT_EQ(morvu_native_window_frame_count(win), 3u);
    // The output's reference and the EGL surface's.
    EXPECT_EQ(morvu_native_window_ref_count(win), 3);
    // No context stays current between frames.
    EXPECT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
}

TEST_F(VideoOutput, AnotherOrNoWindowTearsDown)
{
    Window a(320, 240, WINDOW_FORMAT_RGBX_8888), b(320, 240, WINDOW_FORMAT_RGBX_8888);
    VYX_EGL *egl = VYX_EGL_create();
    // Terminating before anything was displayed must leave the counters alone, which the exact
    // numbers below confirm.
    VYX_EGL_terminate(egl);  // never made: nothing
    Pictures p;
    // This output has no window and serves just to make the overlay. The test drives the EGL
    // wrapper directly instead of going through an output.
    Vout maker(kI420);
    Overlay ov(maker, p.pic.get());
    ASSERT_EQ(VYX_EGL_display(egl, a, ov), EGL_TRUE);
    // Moving to b tears down what was made for a, display included, and builds it again. Hence two
    // surfaces created, one destroyed and one display termination, with a back to the test's
    // single reference.
    ASSERT_EQ(VYX_EGL_display(egl, b, ov), EGL_TRUE);
    MorvuEglCounters c = counters();
    EXPECT_EQ(c.window_surfaces_created, 2);
    EXPECT_EQ(c.window_surfaces_destroyed, 1);
    EXPECT_EQ(c.displays_terminated, 1);
    EXPECT_EQ(morvu_native_window_ref_count(a), 1);
    // A null window is both a failure and a request to tear down: the second surface, context and
    // display go at once rather than at VYX_EGL_free.
    EXPECT_EQ(VYX_EGL_display(egl, nullptr, ov), EGL_FALSE);
    c = counters();
    EXPECT_EQ(c.window_surfaces_destroyed, 2);
    EXPECT_EQ(c.contexts_destroyed, 2);
    EXPECT_EQ(c.displays_terminated, 2);
    EXPECT_FALSE(VYX_EGL_isValid(egl));
    EXPECT_EQ(morvu_native_window_ref_count(b), 1);
    EXPECT_EQ(morvu_native_window_frame_count(a), 1u);
    EXPECT_EQ(morvu_native_window_frame_count(b), 1u);
    VYX_EGL_free(egl);
}

TEST_F(VideoOutput, ASizeChangeResizesTheBuffersBeforeDrawing)
{
    // The window matches neither picture, so the posted sizes can only come from the overlays.
    Window win(100, 100, WINDOW_FORMAT_RGBX_8888);
    Vout vout(kI420);
    Pictures small(320, 240), large(640, 360);
    Overlay s(vout, small.pic.get()), l(vout, large.pic.get());
    SDL_VoutAndroid_SetNativeWindow(vout, win);
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(vout, s), 1);
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(vout, l), 1);
    MorvuPostedFrame f0, f1;
    ASSERT_EQ(morvu_native_window_frame_count(win), 2u);
    morvu_native_window_frame_info(win, 0, &f0);
    morvu_native_window_frame_info(win, 1, &f1);
    EXPECT_EQ(f0.width, 320);
    EXPECT_EQ(f0.height, 240);
    EXPECT_EQ(f1.width, 640);
    EXPECT_EQ(f1.height, 360);
    EXPECT_EQ(vout.egl()->width, 640);
    EXPECT_EQ(vout.egl()->height, 360);
    // The same surface serves both sizes; a resize must not recreate it.
    EXPECT_EQ(counters().window_surfaces_created, 1);
}

TEST_F(VideoOutput, AnUnreadableSurfaceSizeDrawsNothing)
{
    OnWindow o(kI420);
    auto &[win, vout, p, ov] = o;
    morvu_egl_shim_set_fail_size_query(1);
    LogCapture log;
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), 0);
    EXPECT_TRUE(log.contains("[EGL] eglQuerySurface(EGL_WIDTH) returned error"));
    EXPECT_TRUE(log.contains("[EGL] VYX_EGL_setSurfaceSize(320, 240) failed"));
    EXPECT_EQ(morvu_native_window_frame_count(win), 0u);
    morvu_egl_shim_set_fail_size_query(0);
    // The failed attempt must not spoil the output: once the size can be read again, the next
    // frame is drawn without setting the window anew.
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), 1);
}

TEST_F(VideoOutput, AFormatChangeReplacesTheRenderer)
{
    Window win(320, 240, WINDOW_FORMAT_RGBX_8888);
    // The second output exists just to make an RV24 overlay. Both overlays are shown through the
    // first one, so its renderer meets two formats.
    Vout i420(kI420), rv24(kRV24);
    Pictures p;
    Overlay a(i420, p.pic.get()), b(rv24, p.pic.get());
    SDL_VoutAndroid_SetNativeWindow(i420, win);
    LogCapture log;
    auto count = [&](const std::string &text) { return count_lines(log, text); };
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(i420, a), 1);
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(i420, a), 1);
    // Two frames of one format make one renderer. The later change to RV24 replaces the renderer
    // but keeps the context, as the count of 1 at the end shows.
    EXPECT_EQ(count("create render yuv420p"), 1);
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(i420, b), 1);
    EXPECT_EQ(count("create render rgb888"), 1);
    EXPECT_EQ(i420.egl()->renderer->format, kRV24);
    EXPECT_EQ(counters().contexts_created, 1);
}

TEST_F(VideoOutput, NoConfigurationIsAFailure)
{
    OnWindow o(kI420);
    auto &[win, vout, p, ov] = o;
    morvu_egl_shim_set_no_config(1);
    LogCapture log;
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), 0);
    EXPECT_TRUE(log.contains("[EGL] eglChooseConfig failed"));
    MorvuEglCounters c = counters();
    EXPECT_EQ(c.window_surfaces_created, 0);
    // Checked here and not just in TearDown, because a display that was initialised must be
    // terminated as part of the failed call itself.
    EXPECT_EQ(c.displays_initialized, c.displays_terminated);
    EXPECT_FALSE(VYX_EGL_isValid(vout.egl()));
    morvu_egl_shim_set_no_config(0);
    // The retry starts from nothing, since the failed call left no valid EGL objects behind.
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), 1);
}

TEST_F(VideoOutput, TwoOutputsOneChangingWindowOrReleasedWhileTheOtherPosts)
{
    Window wa(320, 240, WINDOW_FORMAT_RGBX_8888), wb(320, 240, WINDOW_FORMAT_RGBX_8888),
        wc(320, 240, WINDOW_FORMAT_RGBX_8888);
    // Held by pointer so that it can be released in the middle of the test. Its overlay is a local
    // and still exists at that moment.
    auto a = std::make_unique<Vout>(kI420);
    Vout b(kI420);
    Pictures p;
    Overlay ova(*a, p.pic.get()), ovb(b, p.pic.get());
    SDL_VoutAndroid_SetNativeWindow(*a, wa);
    SDL_VoutAndroid_SetNativeWindow(b, wb);
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(*a, ova), 1);
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(b, ovb), 1);
    // Read after the first frame, because the display is set up when a frame is shown and not when
    // the window is set. Both outputs share it, hence the two references.
    EGLDisplay d = b.egl()->display;
    EXPECT_EQ(morvu_egl_shim_display_refs(d), 2);
    // A changes its window: its terminate spares B's display.
    SDL_VoutAndroid_SetNativeWindow(*a, wc);
    // The count drops before A shows another frame, so setting a different window tears down
    // immediately.
    EXPECT_EQ(morvu_egl_shim_display_refs(d), 1);
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(b, ovb), 1);
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(*a, ova), 1);
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(b, ovb), 1);
    // A is released while B keeps posting.
    a.reset();
    EXPECT_EQ(morvu_egl_shim_display_refs(d), 1);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(SDL_VoutDisplayYUVOverlay(b, ovb), 1);
    // One frame at the start, two around A's first frame on its new window, and two after A is
    // gone.
    EXPECT_EQ(morvu_native_window_frame_count(wb), 5u);
    EXPECT_EQ(morvu_native_window_frame_count(wc), 1u);
    // B made its objects once.
    EXPECT_EQ(counters().window_surfaces_created, 3);
    EXPECT_EQ(morvu_native_window_ref_count(wa), 1);
    EXPECT_EQ(morvu_native_window_ref_count(wc), 1);
}

// ---- copy into the window ----

// Checks each plane of the posted buffer against the overlay's, row by
// row over the overlay's width (the copy routines' own layout).
void expect_copied(const Posted &p, const SDL_VoutOverlay *o)
{
    // The buffer may be one row taller than the overlay, for example 362 against 361. The extra
    // row has no source and is not compared.
    int lines = std::min(p.info.height, o->h);
    struct Plane {
        size_t offset;
        int pitch;
        int overlay_plane;
        int lines;
        int bytes;
    };
    std::vector<Plane> planes;
    if (o->format == kYV12) {
        // YV12 aligns chroma rows to 16 bytes: a stride of 656 gives 328, rounded up to 336. The V
        // plane follows the luma directly and U follows V, matching overlay planes 1 and 2.
        int cpitch = ((p.info.stride / 2) + 15) & ~15;
        size_t v = size_t(p.info.stride) * p.info.height;
        size_t u = v + size_t(cpitch) * (p.info.height / 2);
        // Chroma rows are halved downwards, so 361 common rows compare 180, while the bytes in a
        // row round up: a width of 641 compares 321.
        planes = {{0, p.info.stride, 0, lines, o->w}, {v, cpitch, 1, lines / 2, (o->w + 1) / 2},
                  {u, cpitch, 2, lines / 2, (o->w + 1) / 2}};
    } else {
        // For RGB the window's stride counts pixels, so it is multiplied by the pixel size. Only
        // YV12, RV16 and RV32 overlays suit this helper.
        int bpp = o->format == kRV16 ? 2 : 4;
        planes = {{0, p.info.stride * bpp, 0, lines, o->w * bpp}};
    }
    for (const Plane &pl : planes) {
        for (int y = 0; y < pl.lines; y++) {
            const uint8_t *got = p.pixels.data() + pl.offset + size_t(y) * pl.pitch;
            const uint8_t *want = o->pixels[pl.overlay_plane] + size_t(y) * o->pitches[pl.overlay_plane];
            // The bound is checked before memcmp reads the row; until then got is just an address.
            // A failure leaves this helper, not the calling test.
            ASSERT_LE(pl.offset + size_t(y) * pl.pitch + pl.bytes, p.pixels.size());
            ASSERT_EQ(memcmp(got, want, pl.bytes), 0) << "plane " << pl.overlay_plane << " row " << y;
        }
    }
}

TEST_F(VideoOutput, CopyAsksEvenBuffersAndTheFirstFrameAfterASizeChangeFails)
{
    Window win(320, 240, WINDOW_FORMAT_RGBX_8888);
    Vout vout(kRV32);
    Pictures p(641, 361);
    Overlay ov(vout, p.pic.get());
    SDL_VoutAndroid_SetNativeWindow(vout, win);
    LogCapture log;
    // The first call still meets the old 320 x 240 buffer, posts it and fails. The second gets the
    // new geometry, with 641 and 361 rounded up to 642 and 362.
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), -1);
    EXPECT_TRUE(log.contains("unexpected native window buffer"));
    Posted first = last_posted(win);
    EXPECT_EQ(first.info.width, 320);  // posted unchanged
    EXPECT_EQ(first.info.producer, MORVU_PRODUCER_CPU);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), 0);
    Posted second = last_posted(win);
    EXPECT_EQ(second.info.width, 642);
    EXPECT_EQ(second.info.height, 362);
    EXPECT_EQ(second.info.format, WINDOW_FORMAT_RGBX_8888);
    expect_copied(second, ov);
}

struct CopyCase {
    uint32_t kind;
    int window_format;
    // Whether a row of the window buffer has the same byte length as a row of the overlay. Both
    // must copy the same picture.
    bool stride_equals_pitch;
};

TEST_F(VideoOutput, CopyIsByteExactForEachKindAndStride)
{
    const CopyCase cases[] = {
        {kRV32, WINDOW_FORMAT_RGBX_8888, true},  {kRV32, WINDOW_FORMAT_RGBX_8888, false},
        {kRV16, WINDOW_FORMAT_RGB_565, true},    {kRV16, WINDOW_FORMAT_RGB_565, false},
        {kYV12, MORVU_HAL_PIXEL_FORMAT_YV12, true}, {kYV12, MORVU_HAL_PIXEL_FORMAT_YV12, false},
    };
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(fourcc(c.kind) + (c.stride_equals_pitch ? " stride = pitch" : " stride != pitch"));
        // Created at the even size and in the format the copy asks for, so the first frame already
        // succeeds and none is lost to a geometry change.
        Window win(642, 362, c.window_format);
        Vout vout(c.kind);
        Pictures p(641, 361);
        Overlay ov(vout, p.pic.get());
        int bpp = c.kind == kRV16 ? 2 : (c.kind == kRV32 ? 4 : 1);
        // 642 rounded up to a multiple of 16 is 656 for YV12; the RGB formats keep 642.
        int natural = c.kind == kYV12 ? 656 : 642;  // the window's own stride
        // The overlay's pitch is its own choice, so the equal case derives the padding from it, in
        // pixels. The other case adds 10 pixels. The check after the frame confirms that the two
        // rows really do or do not match.
        int extra = c.stride_equals_pitch ? ov.o->pitches[0] / bpp - natural : 10;
        ASSERT_GE(extra, 0);
        morvu_native_window_set_stride_extra(win, extra);
        SDL_VoutAndroid_SetNativeWindow(vout, win);
        ASSERT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), 0);
        Posted got = last_posted(win);
        EXPECT_EQ(got.info.stride * bpp == ov.o->pitches[0], c.stride_equals_pitch);
        EXPECT_EQ(got.info.format, c.window_format);
        expect_copied(got, ov);
    }
}

TEST_F(VideoOutput, AWindowFormatChangeCostsOneFrame)
{
    Window win(320, 240, WINDOW_FORMAT_RGBX_8888);
    // The RV16 output only makes an overlay; the first output shows both. The window changes
    // format because of the overlay shown, not because of the output's own setting.
    Vout rv32(kRV32), rv16(kRV16);
    Pictures p;
    Overlay a(rv32, p.pic.get()), b(rv16, p.pic.get());
    SDL_VoutAndroid_SetNativeWindow(rv32, win);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(rv32, a), 0);
    // The old format's routine meets an "RV16" overlay once.
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(rv32, b), -1);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(rv32, b), 0);
    Posted got = last_posted(win);
    EXPECT_EQ(got.info.format, WINDOW_FORMAT_RGB_565);
    expect_copied(got, b);
}

TEST_F(VideoOutput, BgraIsAnUnknownOverlayFormat)
{
    OnWindow o(kBGRA);
    auto &[win, vout, p, ov] = o;
    LogCapture log;
    // Making and filling a BGRA overlay works; it is showing it that fails, before a buffer is
    // posted. The message prints the FOURCC as a signed number.
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), -1);
    EXPECT_TRUE(log.contains("SDL_Android_NativeWindow_display_l: unknown overlay format: " +
                             std::to_string(int(kBGRA))));
    EXPECT_EQ(morvu_native_window_frame_count(win), 0u);
}

TEST_F(VideoOutput, TheNullWindowWarningComesOncePerChange)
{
    Window win(320, 240, WINDOW_FORMAT_RGBX_8888);
    Vout vout(kRV32);
    Pictures p;
    Overlay ov(vout, p.pic.get());
    LogCapture log;
    auto warnings = [&] { return count_lines(log, "func_display_overlay_l: NULL native_window"); };
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), -1);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), -1);
    // Two failures give one warning. Setting a window and then clearing it arms the warning again,
    // so the total after two more failures is 2.
    EXPECT_EQ(warnings(), 1);
    SDL_VoutAndroid_SetNativeWindow(vout, win);
    SDL_VoutDisplayYUVOverlay(vout, ov);
    SDL_VoutAndroid_SetNativeWindow(vout, nullptr);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), -1);
    EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, ov), -1);
    EXPECT_EQ(warnings(), 2);
    EXPECT_EQ(morvu_native_window_ref_count(win), 1);
}

TEST_F(VideoOutput, CopyAndGles2FramesAlternate)
{
    Window win(320, 240, WINDOW_FORMAT_RGBX_8888);
    Vout rv32(kRV32), i420(kI420);
    Pictures p;
    Overlay copy(rv32, p.pic.get()), gl(i420, p.pic.get());
    SDL_VoutAndroid_SetNativeWindow(rv32, win);
    for (int i = 0; i < 3; i++) {
        // The window accepts one producer at a time, so the EGL side must let go after its frame
        // or the copy that follows could not lock a buffer. Three rounds check the handover in
        // both directions.
        EXPECT_EQ(SDL_VoutDisplayYUVOverlay(rv32, gl), 1);
        EXPECT_EQ(SDL_VoutDisplayYUVOverlay(rv32, copy), 0);
    }
    ASSERT_EQ(morvu_native_window_frame_count(win), 6u);
    for (size_t i = 0; i < 6; i++) {
        MorvuPostedFrame f;
        morvu_native_window_frame_info(win, i, &f);
        // Even positions are GLES2 frames, because each round shows that overlay first.
        EXPECT_EQ(f.producer, i % 2 ? MORVU_PRODUCER_CPU : MORVU_PRODUCER_EGL) << i;
        EXPECT_EQ(f.width, 320);
    }
    expect_copied(last_posted(win), copy);
}

TEST_F(VideoOutput, WindowReferencesGoBackToTheOwnersOnClearAndRelease)
{
    Window win(320, 240, WINDOW_FORMAT_RGBX_8888);
    auto vout = std::make_unique<Vout>(kI420);
    Pictures p;
    Overlay ov(*vout, p.pic.get());
    SDL_VoutAndroid_SetNativeWindow(*vout, win);
    EXPECT_EQ(morvu_native_window_ref_count(win), 2);
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(*vout, ov), 1);
    EXPECT_EQ(morvu_native_window_ref_count(win), 3);
    SDL_VoutAndroid_SetNativeWindow(*vout, nullptr);
    // Clearing the window drops two references at once, the output's and the EGL surface's, from 3
    // to 1. Releasing the output with a live surface must do the same below.
    EXPECT_EQ(morvu_native_window_ref_count(win), 1);
    SDL_VoutAndroid_SetNativeWindow(*vout, win);
    ASSERT_EQ(SDL_VoutDisplayYUVOverlay(*vout, ov), 1);
    vout.reset();
    EXPECT_EQ(morvu_native_window_ref_count(win), 1);
}

TEST_F(VideoOutput, MediaCodecPicturesMakeTheTwoMediaCodecOverlays)
{
    Vout vout(kRV32);
    Window win(320, 240, WINDOW_FORMAT_RGBX_8888);
    SDL_VoutAndroid_SetNativeWindow(vout, win);
    for (int f : {PIX_FMT_AMC_SURFACE, PIX_FMT_AMC_BUFFER_SEMIPLANAR, PIX_FMT_AMC_BUFFER_PLANAR}) {
        SDL_VoutOverlay *o = SDL_Vout_CreateOverlay(320, 240, f, vout);
        ASSERT_NE(o, nullptr) << f;
        EXPECT_STREQ(o->opaque_class->name, "AndroidMediaCodecVoutOverlay");
        EXPECT_EQ(fourcc(o->format), "_AMC");
        EXPECT_TRUE(SDL_VoutOverlayAMediaCodec_isKindOf(o));
        // Nothing filled yet: showing it gives nothing back and posts nothing.
        EXPECT_EQ(SDL_VoutDisplayYUVOverlay(vout, o), 0);
        EXPECT_EQ(morvu_native_window_frame_count(win), 0u);
        SDL_VoutFreeYUVOverlay(o);
    }
    SDL_VoutOverlay *a = SDL_Vout_CreateOverlay(8, 8, PIX_FMT_AMC_SURFACE, vout);
    SDL_VoutOverlay *b = SDL_Vout_CreateOverlay(8, 8, PIX_FMT_AMC_BUFFER_PLANAR, vout);
    // Compares class pointers: the surface and buffer kinds share a name, so the name alone cannot
    // tell them apart.
    EXPECT_NE(a->opaque_class, b->opaque_class);  // two kinds of one name
    LogCapture log;
    SDL_VoutOverlay_Opaque *opaque = a->opaque;
    // Imitates an overlay without private data. The pointer is kept and put back before freeing,
    // so that the overlay is freed with what it owns.
    a->opaque = nullptr;
    EXPECT_FALSE(SDL_VoutOverlayAMediaCodec_isKindOf(a));
    EXPECT_EQ(SDL_VoutOverlayAMediaCodec_releaseFrame_l(a, true), -1);
    EXPECT_TRUE(log.contains("AndroidMediaCodecVoutOverlay.SDL_VoutOverlayAMediaCodec_isKindOf: invalid pipeline"));
    a->opaque = opaque;
    SDL_VoutFreeYUVOverlay(a);
    SDL_VoutFreeYUVOverlay(b);
    EXPECT_FALSE(SDL_VoutOverlayAMediaCodec_isKindOf(nullptr));
    // The window is declared after the output and so is released first; clearing it here ends the
    // output's hold before that.
    SDL_VoutAndroid_SetNativeWindow(vout, nullptr);
}

// Proxies without a codec behind them: the pool, a second release, and a
// frame without planes given to a buffer overlay.
TEST_F(VideoOutput, ProxiesComeFromThePoolAndASecondReleaseIsIgnored)
{
    Vout vout(kRV32);
    SDL_AMediaCodecBufferInfo info{0, 100, 40000, 0};
    SDL_AMediaCodecBufferProxy *p0 = SDL_VoutAndroid_obtainBufferProxy(vout, 7, 3, &info);
    ASSERT_NE(p0, nullptr);
    EXPECT_EQ(p0->buffer_id, 0);
    EXPECT_EQ(p0->buffer_index, 3);
    EXPECT_EQ(p0->acodec_serial, 7);
    EXPECT_EQ(p0->buffer_info.presentationTimeUs, 40000);
    // Release clears the pointer it is given, so a second copy is needed to release the same proxy
    // again.
    SDL_AMediaCodecBufferProxy *copy = p0;
    LogCapture log;
    EXPECT_EQ(SDL_VoutAndroid_releaseBufferProxyP(vout, &p0, false), 0);
    EXPECT_EQ(p0, nullptr);
    EXPECT_TRUE(log.contains("SDL_VoutAndroid_releaseBufferProxy_l: [0] ???????? proxy 7: vout: 0 idx: 3"));
    // A holder that kept a copy releases it again: ignored, so the pool
    // still hands the proxy to one picture only.
    EXPECT_EQ(SDL_VoutAndroid_releaseBufferProxyP(vout, &copy, true), 0);
    EXPECT_TRUE(log.contains("[0] proxy released twice, ignored"));
    SDL_AMediaCodecBufferProxy *p1 = SDL_VoutAndroid_obtainBufferProxy(vout, 7, 4, &info);
    SDL_AMediaCodecBufferProxy *p2 = SDL_VoutAndroid_obtainBufferProxy(vout, 7, 5, &info);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    // Had the second release put the proxy into the pool again, both calls would have received the
    // same object.
    EXPECT_NE(p1, p2);
    // The id numbers each handing out, not the object: the reused proxy had id 0 and now has 1.
    EXPECT_EQ(p1->buffer_id, 1);  // the reused one
    EXPECT_EQ(p2->buffer_id, 2);  // a new one
    EXPECT_EQ(SDL_VoutAndroid_releaseBufferProxyP(vout, nullptr, false), 0);

    // A frame without planes (a fake frame) is not converted: the overlay
    // gives its proxy back and fails.
    SDL_VoutOverlay *o = SDL_Vout_CreateOverlay(16, 16, PIX_FMT_AMC_BUFFER_SEMIPLANAR, vout);
    ASSERT_NE(o, nullptr);
    Frame f(av_frame_alloc());
    f->width = 16;
    f->height = 16;
    f->format = PIX_FMT_AMC_BUFFER_SEMIPLANAR;
    // The frame carries its proxy in opaque, and filling hands it to the overlay. data[] stays
    // null, which is the case under test.
    f->opaque = p1;
    EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(o, f.get()), -1);
    EXPECT_EQ(fourcc(o->format), "_AMC");
    // Getting p1 back proves that the failed fill returned it; otherwise this call would produce a
    // different object.
    EXPECT_EQ(SDL_VoutAndroid_obtainBufferProxy(vout, 7, 6, &info), p1);  // back in the pool
    SDL_VoutFreeYUVOverlay(o);
}

TEST(NativeWindowStandIn, GeometryAppliesFromTheNextBuffer)
{
    ANativeWindow *w = morvu_native_window_create(320, 240, WINDOW_FORMAT_RGBX_8888);
    // A width of 0 with a height of 10 is refused: both must be set, or both be 0.
    EXPECT_EQ(ANativeWindow_setBuffersGeometry(w, 0, 10, 0), -EINVAL);
    EXPECT_EQ(ANativeWindow_setBuffersGeometry(w, 640, 360, 0), 0);
    // The window goes on reporting its own size; the new geometry shows in the buffer locked next.
    EXPECT_EQ(ANativeWindow_getWidth(w), 320);
    ANativeWindow_Buffer b;
    ASSERT_EQ(ANativeWindow_lock(w, &b, nullptr), 0);
    EXPECT_EQ(b.width, 640);
    EXPECT_EQ(b.format, WINDOW_FORMAT_RGBX_8888);
    // One producer at a time.
    EXPECT_EQ(morvu_native_window_connect(w, MORVU_PRODUCER_EGL), -EINVAL);
    // A buffer is still locked, so neither an EGL producer nor a second lock may come in; posting
    // it ends that, and posting again without a lock fails.
    EXPECT_EQ(ANativeWindow_lock(w, &b, nullptr), -EINVAL);
    EXPECT_EQ(ANativeWindow_unlockAndPost(w), 0);
    EXPECT_EQ(ANativeWindow_unlockAndPost(w), -EINVAL);
    // 0 x 0 keeps the size, format 0 the format.
    EXPECT_EQ(ANativeWindow_setBuffersGeometry(w, 0, 0, MORVU_HAL_PIXEL_FORMAT_YV12), 0);
    ASSERT_EQ(ANativeWindow_lock(w, &b, nullptr), 0);
    EXPECT_EQ(b.width, 640);
    EXPECT_EQ(b.height, 360);
    // 640 is already a multiple of 16, so the YV12 stride gains no padding.
    EXPECT_EQ(b.stride, 640);
    EXPECT_EQ(b.format, MORVU_HAL_PIXEL_FORMAT_YV12);
    ANativeWindow_unlockAndPost(w);
    MorvuPostedFrame f;
    ASSERT_EQ(morvu_native_window_frame_info(w, 1, &f), 0);
    // Y 640 x 360, then V and U of 320-byte rows (ALIGN(320, 16)), 180 rows each.
    EXPECT_EQ(f.size, size_t(640 * 360 + 2 * 320 * 180));
    ASSERT_EQ(morvu_native_window_connect(w, MORVU_PRODUCER_EGL), 0);
    // The reverse of the earlier check: while EGL is connected the CPU cannot lock a buffer.
    EXPECT_EQ(ANativeWindow_lock(w, &b, nullptr), -EINVAL);
    morvu_native_window_disconnect(w, MORVU_PRODUCER_EGL);
    ANativeWindow_release(w);
}

}  // namespace
