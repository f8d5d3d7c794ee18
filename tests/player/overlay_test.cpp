// Software picture overlays: linking decoded frames, converting them with
// libyuv or the scaler, and the geometries an overlay can hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <android/log.h>

#include "fixtures.hpp"
#include "log_capture.hpp"
#include "player/sdl/sdl_vout.h"
#include "player/sdl/sdl_vout_overlay_ffmpeg.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace {

// av_frame_free wants the address of the pointer and clears it; here that only clears the
// parameter, which is enough because unique_ptr forgets its own copy.
struct FrameDeleter {
    void operator()(AVFrame *f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Goes through the wrapper rather than free(), so the overlay's own free slot runs and drops the
// frame reference it may hold.
struct OverlayDeleter {
    void operator()(SDL_VoutOverlay *o) const { SDL_VoutFreeYUVOverlay(o); }
};
using OverlayPtr = std::unique_ptr<SDL_VoutOverlay, OverlayDeleter>;

struct VoutDeleter {
    void operator()(SDL_Vout *v) const { SDL_VoutFree(v); }
};

// A video output that only carries an overlay format.
std::unique_ptr<SDL_Vout, VoutDeleter> vout_of(uint32_t format)
{
    // The private block is a single byte because no slot is installed that would use it.
    SDL_Vout *v = SDL_Vout_CreateInternal(1);
    if (v)
        SDL_VoutSetOverlayFormat(v, format);
    // If creation failed this is an empty pointer, and make_overlay then passes null on to the
    // overlay's constructor, which answers with no overlay.
    return std::unique_ptr<SDL_Vout, VoutDeleter>(v);
}

// The output lives only for the duration of this call. The overlay has to take the format while it
// is being created and must not reach back to the output afterwards.
OverlayPtr make_overlay(uint32_t format, int w, int h, int frame_format)
{
    auto vout = vout_of(format);
    return OverlayPtr(SDL_VoutFFmpeg_CreateOverlay(w, h, frame_format, vout.get()));
}

// The first picture of the fixture, as the H.264 decoder gives it (320x240
// yuv420p).
FramePtr decode_first_picture()
{
    // Stays empty on every failure path, so callers need only one check; the fixture's SetUp turns
    // an empty result into a test failure.
    FramePtr result;
    AVFormatContext *ic = nullptr;
    // On failure avformat_open_input leaves no context behind, so returning here leaks nothing.
    if (avformat_open_input(&ic, morvu::test::fixture("av.mp4").c_str(), nullptr, nullptr) < 0)
        return result;
    AVCodec *codec = nullptr;
    int index = -1;
    AVCodecContext *dec = nullptr;
    // The chain stops at the first step that fails. Both index and dec are assigned inside it, so
    // dec may still be null when the cleanup below runs, and avcodec_free_context accepts that.
    if (avformat_find_stream_info(ic, nullptr) >= 0 &&
        (index = av_find_best_stream(ic, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0)) >= 0 &&
        (dec = avcodec_alloc_context3(codec)) &&
        avcodec_parameters_to_context(dec, ic->streams[index]->codecpar) >= 0 &&
        avcodec_open2(dec, codec, nullptr) >= 0) {
        AVPacket pkt;
        av_init_packet(&pkt);
        FramePtr frame(av_frame_alloc());
        bool eof = false;
        // Asks the decoder for a picture first and feeds it a packet only when it wants more
        // input, so one packet may yield no picture and several may be needed.
        while (!result) {
            int r = avcodec_receive_frame(dec, frame.get());
            if (r == 0) {
                // The move leaves frame empty, so the loop has to end here; another pass would
                // hand the decoder a null frame.
                result = std::move(frame);
                break;
            }
            // EAGAIN means the decoder wants input, which is a reason to go on only while there is
            // some. After the end of the file it ends the loop, as does any real error.
            if (r != AVERROR(EAGAIN) || eof)
                break;
            if (av_read_frame(ic, &pkt) < 0) {
                eof = true;
                // A null packet switches the decoder to draining, so that pictures it still holds
                // back for reordering come out.
                avcodec_send_packet(dec, nullptr);
                continue;
            }
            // Packets of other streams are skipped, but every packet that was read is unreferenced
            // below.
            if (pkt.stream_index == index)
                avcodec_send_packet(dec, &pkt);
            av_packet_unref(&pkt);
        }
    }
    avcodec_free_context(&dec);
    avformat_close_input(&ic);
    return result;
}

// Format and size must be set before av_frame_get_buffer, which derives the planes from them. It
// may pad the lines for alignment, so users of the frame must step by linesize and never by width.
FramePtr alloc_frame(AVPixelFormat format, int w, int h)
{
    FramePtr f(av_frame_alloc());
    f->format = format;
    f->width = w;
    f->height = h;
    if (av_frame_get_buffer(f.get(), 0) < 0)
        return FramePtr();
    return f;
}

// The picture converted by the scaler to another format and size (bilinear,
// like the overlay's own fallback).
FramePtr scaled(const AVFrame *src, AVPixelFormat format, int w, int h)
{
    FramePtr dst = alloc_frame(format, w, h);
    // Bilinear has to stay in step with the overlay's fallback: several tests demand identical
    // bytes from the two conversions, not merely close ones.
    SwsContext *sws = sws_getContext(src->width, src->height, (AVPixelFormat)src->format, w, h,
                                     format, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!dst || !sws)
        return FramePtr();
    sws_scale(sws, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
    sws_freeContext(sws);
    return dst;
}

// The same pixels under another format name of the same layout.
FramePtr relabelled(const AVFrame *src, AVPixelFormat format)
{
    // The frame gets buffers of its own, so its reference counts are independent of those of the
    // source.
    FramePtr f = alloc_frame(format, src->width, src->height);
    if (f)
        av_image_copy(f->data, f->linesize, const_cast<const uint8_t **>(src->data), src->linesize,
                      format, src->width, src->height);
    return f;
}

// Chroma heights round up, so a 4:2:0 picture of 241 lines has 121 chroma lines and the last one
// is compared as well.
int plane_height(AVPixelFormat format, int plane, int h)
{
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(format);
    return (plane == 1 || plane == 2) ? AV_CEIL_RSHIFT(h, d->log2_chroma_h) : h;
}

// Counts only the bytes that carry picture data, without alignment. For yuv420p at width 321 that
// is 321, 161 and 161; for 10-bit 4:4:4 it is 642 in each plane.
int plane_bytes(AVPixelFormat format, int plane, int w)
{
    int linesizes[4];
    av_image_fill_linesizes(linesizes, format, w);
    return linesizes[plane];
}

// True when the overlay's plane holds exactly the reference plane's bytes.
::testing::AssertionResult same_plane(const SDL_VoutOverlay *o, int overlay_plane,
                                      const AVFrame *ref, int ref_plane)
{
    // Format and size come from the reference frame, and each side steps by its own line length,
    // so padding is never compared. Separate plane numbers let YV12 tests match overlay plane 1
    // with frame plane 2.
    AVPixelFormat fmt = (AVPixelFormat)ref->format;
    int bytes = plane_bytes(fmt, ref_plane, ref->width);
    for (int y = 0; y < plane_height(fmt, ref_plane, ref->height); ++y)
        if (memcmp(o->pixels[overlay_plane] + (size_t)y * o->pitches[overlay_plane],
                   ref->data[ref_plane] + (size_t)y * ref->linesize[ref_plane], bytes) != 0)
            return ::testing::AssertionFailure()
                   << "plane " << overlay_plane << " differs at line " << y;
    return ::testing::AssertionSuccess();
}

struct Diff {
    // Largest single channel error, which catches a few badly wrong pixels that the mean would
    // hide.
    int max = 0;
    // Average over all channels, which catches a small shift of the whole picture that stays under
    // the limit for max.
    double mean = 0;
};

// Byte layout of a packed RGB picture: bytes per pixel and the offsets of
// R, G and B; bpp 2 is little-endian 5:6:5.
struct Layout {
    int bpp;
    int r, g, b;
};
const Layout kRGB0 = {4, 0, 1, 2};
const Layout kRGB24 = {3, 0, 1, 2};
const Layout kBGRA = {4, 2, 1, 0};
// The offsets are not used at 2 bytes per pixel, where rgb_at takes the channels out of the bits.
const Layout kRGB565 = {2, 0, 0, 0};

void rgb_at(const uint8_t *row, int x, const Layout &l, int rgb[3])
{
    const uint8_t *p = row + (size_t)x * l.bpp;
    if (l.bpp == 2) {
        // The low byte comes first. With both bytes 0xFF the channels come out as 248, 252 and
        // 248: the missing low bits stay zero and are not filled by repetition.
        int v = p[0] | p[1] << 8;
        rgb[0] = (v >> 11) << 3, rgb[1] = ((v >> 5) & 63) << 2, rgb[2] = (v & 31) << 3;
    } else {
        rgb[0] = p[l.r], rgb[1] = p[l.g], rgb[2] = p[l.b];
    }
}

// Channel differences (8-bit units) of two packed RGB pictures over the
// columns [x0, x1).
Diff compare_rgb(const uint8_t *a, int pitch_a, const Layout &la, const uint8_t *b, int pitch_b,
                 const Layout &lb, int x0, int x1, int h)
{
    // Picture a decides whether values are cut down to 5:6:5, so the overlay goes first and the
    // full-depth reference second.
    Diff d;
    long long sum = 0, n = 0;
    for (int y = 0; y < h; ++y)
        for (int x = x0; x < x1; ++x) {
            int ca[3], cb[3];
            rgb_at(a + (size_t)y * pitch_a, x, la, ca);
            rgb_at(b + (size_t)y * pitch_b, x, lb, cb);
            for (int c = 0; c < 3; ++c) {
                // 5:6:5 keeps the top bits only: compare what it can hold.
                int ref = la.bpp == 2 ? cb[c] & (c == 1 ? 0xFC : 0xF8) : cb[c];
                // For a 5:6:5 overlay a reference red of 131 has been masked to 128, so an overlay
                // red of 128 counts as no error at all.
                int e = abs(ca[c] - ref);
                d.max = std::max(d.max, e);
                sum += e;
                ++n;
            }
        }
    // An empty range of columns or lines gives a mean of 0 instead of a division by zero.
    d.mean = n ? (double)sum / n : 0;
    return d;
}

// Decoding happens once for the suite and all tests share the result, so a test must not change
// picture_ or its pixels; one that needs a variation clones or converts it first.
class Overlay : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The static pointer takes over ownership here and TearDownTestSuite gives it up. If
        // decoding failed the pointer is null, which av_frame_free accepts.
        picture_ = decode_first_picture().release();
    }
    static void TearDownTestSuite() { av_frame_free(&picture_); }
    void SetUp() override
    {
        // A failed assertion in SetUp keeps the test body from running, so the tests may use
        // picture_ unchecked and write 320, 240 and the 4:2:0 layout as constants.
        ASSERT_NE(picture_, nullptr) << "no picture decoded from av.mp4";
        ASSERT_EQ(picture_->format, AV_PIX_FMT_YUV420P);
        ASSERT_EQ(picture_->width, 320);
        ASSERT_EQ(picture_->height, 240);
    }
    static AVFrame *picture_;
};
AVFrame *Overlay::picture_ = nullptr;

TEST_F(Overlay, MatchingLayoutsAreLinkedWithoutCopy)
{
    // yuvj420p differs from yuv420p only in its value range, not in the layout of its planes, so
    // it too must be linked and not converted.
    FramePtr jpeg = relabelled(picture_, AV_PIX_FMT_YUVJ420P);
    ASSERT_TRUE(jpeg);
    for (const AVFrame *frame : {(const AVFrame *)picture_, (const AVFrame *)jpeg.get()}) {
        for (uint32_t format : {SDL_FCC_I420, SDL_FCC_YV12}) {
            // Prints the format code as its four characters by reading its bytes in memory order,
            // which relies on a little-endian machine.
            SCOPED_TRACE(std::string(av_get_pix_fmt_name((AVPixelFormat)frame->format)) + " on " +
                         std::string((const char *)&format, 4));
            OverlayPtr o = make_overlay(format, frame->width, frame->height, frame->format);
            ASSERT_TRUE(o);
            EXPECT_STREQ(o->opaque_class->name, "FFmpegVoutOverlay");
            EXPECT_EQ(o->planes, 3);
            // Taken before the fill, because other owners may hold the buffer already; only the
            // change matters.
            const int refs = av_buffer_get_ref_count(frame->buf[0]);
            ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), frame), 0);
            // One reference more means that the overlay keeps the picture's buffer alive rather
            // than borrowing the pointer.
            EXPECT_EQ(av_buffer_get_ref_count(frame->buf[0]), refs + 1);

            const bool yv12 = format == SDL_FCC_YV12;
            // Equal addresses, not just equal pixels, prove that nothing was copied.
            EXPECT_EQ(o->pixels[0], frame->data[0]);
            // YV12 stores V before U while the frame has U in plane 1 and V in plane 2, so linking
            // swaps the two pointers.
            EXPECT_EQ(o->pixels[1], frame->data[yv12 ? 2 : 1]);
            EXPECT_EQ(o->pixels[2], frame->data[yv12 ? 1 : 2]);
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(o->pitches[i], frame->linesize[i]);

            // A second fill drops the first reference; freeing drops the last.
            ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), frame), 0);
            // Still one more than at the start, not two: the new link replaced the old one.
            EXPECT_EQ(av_buffer_get_ref_count(frame->buf[0]), refs + 1);
            o.reset();
            EXPECT_EQ(av_buffer_get_ref_count(frame->buf[0]), refs);
        }
    }
}

TEST_F(Overlay, LinkedPictureOutlivesTheDecodedFrame)
{
    // A clone is a second frame on the same buffers, so it can be dropped while picture_ stays
    // available for comparison.
    FramePtr own(av_frame_clone(picture_));
    ASSERT_TRUE(own);
    OverlayPtr o = make_overlay(SDL_FCC_I420, 320, 240, AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(o);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), own.get()), 0);
    own.reset();  // the overlay's reference keeps the pixels
    EXPECT_TRUE(same_plane(o.get(), 0, picture_, 0));
    EXPECT_TRUE(same_plane(o.get(), 2, picture_, 2));
}

TEST_F(Overlay, ConvertedYuvPutsVFirstForYV12)
{
    // 4:2:2 input is resampled into the overlay's own 4:2:0 buffer.
    FramePtr yuv422 = scaled(picture_, AV_PIX_FMT_YUV422P, 320, 240);
    // Built from the 4:2:2 frame and not from picture_, because the overlay sees only the 4:2:2
    // samples and each conversion changes them slightly.
    FramePtr ref = scaled(yuv422.get(), AV_PIX_FMT_YUV420P, 320, 240);
    ASSERT_TRUE(yuv422 && ref);
    for (uint32_t format : {SDL_FCC_I420, SDL_FCC_YV12}) {
        OverlayPtr o = make_overlay(format, 320, 240, AV_PIX_FMT_YUV422P);
        ASSERT_TRUE(o);
        ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), yuv422.get()), 0);
        for (int i = 0; i < 3; ++i)
            EXPECT_NE(o->pixels[i], yuv422->data[i]);
        // 320 is already a multiple of 16, so no padding is added, and the chroma lines take half
        // of it.
        EXPECT_EQ(o->pitches[0], 320);
        EXPECT_EQ(o->pitches[1], 160);
        const bool yv12 = format == SDL_FCC_YV12;
        // Same input, same scaler and same flags, so the bytes must agree exactly and no tolerance
        // is allowed.
        EXPECT_TRUE(same_plane(o.get(), 0, ref.get(), 0));
        EXPECT_TRUE(same_plane(o.get(), 1, ref.get(), yv12 ? 2 : 1));
        EXPECT_TRUE(same_plane(o.get(), 2, ref.get(), yv12 ? 1 : 2));
    }
}

// The 4:2:0 picture with each chroma sample repeated over its 2x2 block
// (the chroma siting libyuv's 4:2:0 routines use).
FramePtr nearest_444(const AVFrame *src)
{
    // The pixel at (5, 3), for instance, takes the chroma sample at (2, 1). With a chroma value
    // for each pixel the scaler has nothing left to interpolate, which makes its result comparable
    // with libyuv's.
    FramePtr dst = alloc_frame(AV_PIX_FMT_YUV444P, src->width, src->height);
    if (!dst)
        return dst;
    for (int y = 0; y < src->height; ++y)
        for (int x = 0; x < src->width; ++x) {
            dst->data[0][y * dst->linesize[0] + x] = src->data[0][y * src->linesize[0] + x];
            for (int p = 1; p < 3; ++p)
                dst->data[p][y * dst->linesize[p] + x] =
                    src->data[p][(y / 2) * src->linesize[p] + x / 2];
        }
    return dst;
}

struct RgbCase {
    uint32_t overlay;
    Layout layout;
    // The overlay rounds the width up to a multiple of this before multiplying by the bytes per
    // pixel.
    int pitch_align;  // pixels
};

// Between them the rows cover both ways an RGB overlay is filled, each with one 4-byte format and
// one smaller one.
const RgbCase kRgbCases[] = {
    {SDL_FCC_RV32, kRGB0, 4},    // libyuv
    {SDL_FCC_RV24, kRGB24, 16},  // scaler
    {SDL_FCC_RV16, kRGB565, 8},  // libyuv
    {SDL_FCC_BGRA, kBGRA, 4},    // scaler
};

// Fills an overlay of the case's format from the 4:2:0 picture src and
// compares every pixel, the last column included, with the scaler's
// conversion of the same samples (chroma repeated over its 2x2 block).
void check_rgb(const RgbCase &c, const AVFrame *src, int tolerance, double mean_tolerance)
{
    SCOPED_TRACE(std::string((const char *)&c.overlay, 4) + " from " +
                 av_get_pix_fmt_name((AVPixelFormat)src->format) + " " +
                 std::to_string(src->width) + "x" + std::to_string(src->height));
    OverlayPtr o = make_overlay(c.overlay, src->width, src->height, src->format);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->planes, 1);
    // At width 321, RV32 pads to 324 pixels or 1296 bytes, RV24 to 336 pixels or 1008 bytes, and
    // RV16 to 328 pixels or 656 bytes.
    const int padded = (src->width + c.pitch_align - 1) / c.pitch_align * c.pitch_align;
    EXPECT_EQ(o->pitches[0], padded * c.layout.bpp);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), src), 0);
    // Checked again after the fill, because a converted picture goes into the overlay's own buffer
    // and must not alter its pitch.
    EXPECT_EQ(o->pitches[0], padded * c.layout.bpp);

    FramePtr full = nearest_444(src);
    ASSERT_TRUE(full);
    // One RGB0 reference serves all four formats; compare_rgb reads each side by its own layout.
    FramePtr ref = scaled(full.get(), AV_PIX_FMT_RGB0, src->width, src->height);
    ASSERT_TRUE(ref);
    Diff d = compare_rgb(o->pixels[0], o->pitches[0], c.layout, ref->data[0], ref->linesize[0],
                         kRGB0, 0, src->width, src->height);
    // A 5:6:5 channel may fall one step (8 units) off the reference.
    if (c.layout.bpp == 2)
        tolerance += 8;
    EXPECT_LE(d.max, tolerance);
    EXPECT_LE(d.mean, mean_tolerance);
    // The last column is already part of the check above. Repeating it alone makes a failure there
    // say so, since odd widths leave that column with half a chroma block.
    Diff edge = compare_rgb(o->pixels[0], o->pitches[0], c.layout, ref->data[0], ref->linesize[0],
                            kRGB0, src->width - 1, src->width, src->height);
    EXPECT_LE(edge.max, tolerance) << "last column";
}

// A smooth 4:2:0 picture: a luma ramp and gently sloping chroma, so that
// conversions that interpolate chroma and those that repeat it agree.
FramePtr smooth_picture(int w, int h)
{
    FramePtr f = alloc_frame(AV_PIX_FMT_YUV420P, w, h);
    if (!f)
        return f;
    // Rounded up as 4:2:0 requires: width 321 has 161 chroma columns and width 1 still has one.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    // Slopes of at most half a level per luma sample and a third of a level
    // per chroma sample, whatever the size.
    const int ls = std::max(w + h, 320), cs = std::max(cw + 2 * ch, 144);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            f->data[0][y * f->linesize[0] + x] = (uint8_t)(32 + (x + y) * 160 / ls);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            // For the same reason U stays within 96 to 143 and V within 113 to 160, close enough
            // to neutral for the RGB results to stay clear of heavy clipping.
            f->data[1][y * f->linesize[1] + x] = (uint8_t)(96 + (x + y) * 48 / cs);
            f->data[2][y * f->linesize[2] + x] = (uint8_t)(160 - (x + 2 * y) * 48 / cs);
        }
    return f;
}

// The limits allow for rounding differences between libyuv and the scaler: up to 4 levels in one
// channel and 1 level on average.
TEST_F(Overlay, RgbConversionsMatchTheScaler)
{
    for (const RgbCase &c : kRgbCases)
        check_rgb(c, picture_, 4, 1.0);
}

TEST_F(Overlay, OddGeometries)
{
    struct Size {
        int w, h;
    };
    // An odd width and height, a single pixel, a picture smaller than one padding step, and a
    // width one past 16, which needs a second step.
    for (Size s : {Size{321, 241}, Size{1, 1}, Size{3, 5}, Size{17, 2}}) {
        FramePtr src = smooth_picture(s.w, s.h);
        ASSERT_TRUE(src);
        for (const RgbCase &c : kRgbCases)
            check_rgb(c, src.get(), 6, 2.0);

        // Linked I420 and a YV12 copy from 4:4:4 keep every chroma column.
        OverlayPtr linked = make_overlay(SDL_FCC_I420, s.w, s.h, AV_PIX_FMT_YUV420P);
        ASSERT_TRUE(linked);
        ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(linked.get(), src.get()), 0);
        // Linking does not depend on the size, so even a 1x1 picture is shown from the frame's own
        // planes.
        EXPECT_EQ(linked->pixels[1], src->data[1]);

        // 4:4:4 input rules out linking and forces the copy into the overlay's own padded buffer.
        FramePtr yuv444 = scaled(src.get(), AV_PIX_FMT_YUV444P, s.w, s.h);
        FramePtr ref = scaled(yuv444.get(), AV_PIX_FMT_YUV420P, s.w, s.h);
        OverlayPtr yv12 = make_overlay(SDL_FCC_YV12, s.w, s.h, AV_PIX_FMT_YUV444P);
        ASSERT_TRUE(yuv444 && ref && yv12);
        ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(yv12.get(), yuv444.get()), 0);
        // Width 321 becomes 336 with a chroma pitch of 168, and width 1 becomes 16 with 8. Only
        // the luma width is padded; chroma takes half of the padded value.
        const int padded = (s.w + 15) / 16 * 16;
        EXPECT_EQ(yv12->pitches[0], padded);
        EXPECT_EQ(yv12->pitches[1], (padded + 1) / 2);
        EXPECT_TRUE(same_plane(yv12.get(), 0, ref.get(), 0));
        EXPECT_TRUE(same_plane(yv12.get(), 1, ref.get(), 2));
        EXPECT_TRUE(same_plane(yv12.get(), 2, ref.get(), 1));
    }
}

TEST_F(Overlay, SemiPlanarPictureConvertsWithLibyuv)
{
    // Pixel format 24 carries luma then interleaved U/V with U first.
    FramePtr nv = alloc_frame(AV_PIX_FMT_NV21, 320, 240);
    ASSERT_TRUE(nv);
    // Copied line by line because the two frames may have different line lengths.
    for (int y = 0; y < 240; ++y)
        memcpy(nv->data[0] + y * nv->linesize[0], picture_->data[0] + y * picture_->linesize[0], 320);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x) {
            // Each byte pair takes its samples from planes 1 and 2 of picture_ in that order, so
            // the repeated-chroma picture made from picture_ can serve as the reference.
            nv->data[1][y * nv->linesize[1] + 2 * x] = picture_->data[1][y * picture_->linesize[1] + x];
            nv->data[1][y * nv->linesize[1] + 2 * x + 1] = picture_->data[2][y * picture_->linesize[2] + x];
        }
    FramePtr full = nearest_444(picture_);
    FramePtr ref = scaled(full.get(), AV_PIX_FMT_RGB0, 320, 240);
    ASSERT_TRUE(ref);

    OverlayPtr o = make_overlay(SDL_FCC_RV32, 320, 240, AV_PIX_FMT_NV21);
    ASSERT_TRUE(o);
    // Opened before the fill, since the missing fallback message is what shows that the scaler was
    // not used.
    morvu::test::LogCapture log;
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), nv.get()), 0);
    EXPECT_FALSE(log.contains("non-neon image convert"));
    Diff d = compare_rgb(o->pixels[0], o->pitches[0], kRGB0, ref->data[0], ref->linesize[0], kRGB0,
                         0, 320, 240);
    EXPECT_LE(d.max, 4);
    EXPECT_LE(d.mean, 1.0);
}

// Calls the converter directly. A result of 0 means that it did the work and -1 that the pair is
// not one of its own, which leaves the job to the scaler.
TEST(ImageConvert, HandlesOnlyItsPairs)
{
    struct Case {
        AVPixelFormat src, dst;
        int result;
    };
    const Case cases[] = {
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB0, 0},      {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_RGB0, 0},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB565LE, 0},  {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_RGB565LE, 0},
        {AV_PIX_FMT_NV21, AV_PIX_FMT_RGB0, 0},         {AV_PIX_FMT_NV12, AV_PIX_FMT_RGB0, -1},
        {AV_PIX_FMT_NV21, AV_PIX_FMT_RGB565LE, -1},    {AV_PIX_FMT_YUV420P, AV_PIX_FMT_BGRA, -1},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB24, -1},    {AV_PIX_FMT_YUV422P, AV_PIX_FMT_RGB0, -1},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, -1},  {AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_RGB0, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.src)) + " -> " + av_get_pix_fmt_name(c.dst));
        // 18 is not a multiple of 16, so the lines of these frames can carry padding.
        FramePtr src = alloc_frame(c.src, 18, 10);
        FramePtr dst = alloc_frame(c.dst, 18, 10);
        ASSERT_TRUE(src && dst);
        // Gives the 8-bit sources a uniform mid-grey, so the converted pixels are predictable and
        // their first byte cannot happen to be the marker 0xAB. The loop ends at the first empty
        // entry because formats differ in how many buffers they use.
        for (int i = 0; i < 4 && src->buf[i]; ++i)
            memset(src->buf[i]->data, 0x80, src->buf[i]->size);
        // A marker that shows whether the converter wrote anything.
        memset(dst->buf[0]->data, 0xAB, dst->buf[0]->size);
        EXPECT_EQ(vyx_image_convert(18, 10, c.dst, dst->data, dst->linesize, c.src,
                                    const_cast<const uint8_t *const *>(src->data), src->linesize),
                  c.result);
        // An unhandled pair leaves the destination alone.
        EXPECT_EQ(dst->data[0][0] == 0xAB, c.result != 0);
    }
}

TEST_F(Overlay, ScalerFallbackIsLoggedOncePerOverlay)
{
    FramePtr yuv422 = scaled(picture_, AV_PIX_FMT_YUV422P, 320, 240);
    FramePtr ref = scaled(yuv422.get(), AV_PIX_FMT_RGB0, 320, 240);
    ASSERT_TRUE(yuv422 && ref);
    morvu::test::LogCapture log;
    // Two overlays with three fills each make six conversions but only two messages, which rules
    // out both one message per fill and one per process.
    for (int round = 0; round < 2; ++round) {
        OverlayPtr o = make_overlay(SDL_FCC_RV32, 320, 240, AV_PIX_FMT_YUV422P);
        ASSERT_TRUE(o);
        for (int fill = 0; fill < 3; ++fill)
            ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), yuv422.get()), 0);
        // Same scaler, same flags: the same pixels.
        Diff d = compare_rgb(o->pixels[0], o->pitches[0], kRGB0, ref->data[0], ref->linesize[0],
                             kRGB0, 0, 320, 240);
        EXPECT_EQ(d.max, 0);
    }
    int warnings = 0;
    for (const auto &line : log.lines())
        if (line.text.find("non-neon image convert") != std::string::npos) {
            ++warnings;
            // The whole line is compared, so the wording, the order of the formats and their names
            // are all fixed by this test.
            EXPECT_EQ(line.text, "non-neon image convert yuv422p -> rgb0");
            EXPECT_EQ(line.tag, "VEZARAZA");
            EXPECT_EQ(line.prio, ANDROID_LOG_ERROR);
        }
    EXPECT_EQ(warnings, 2);  // one per overlay

    // The libyuv path never logs it.
    log.clear();
    OverlayPtr o = make_overlay(SDL_FCC_RV32, 320, 240, AV_PIX_FMT_YUV420P);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), picture_), 0);
    EXPECT_FALSE(log.contains("non-neon image convert"));
}

// _ES2 is a request and not a layout: the overlay picks a real format from the frame's format and
// reports that one in its format field.
TEST_F(Overlay, GlesFormatPicksByInput)
{
    FramePtr p444_10 = scaled(picture_, AV_PIX_FMT_YUV444P10LE, 320, 240);
    FramePtr p420_10 = scaled(picture_, AV_PIX_FMT_YUV420P10LE, 320, 240);
    ASSERT_TRUE(p444_10 && p420_10);

    struct Case {
        const AVFrame *frame;
        uint32_t format;
        bool linked;
    };
    // 8-bit 4:2:0 and 10-bit 4:4:4 each have a format of the same layout and are linked. 10-bit
    // 4:2:0 has none, so it becomes YV12 through a conversion.
    const Case cases[] = {
        {picture_, SDL_FCC_YV12, true},
        {p444_10.get(), SDL_FCC_I4AL, true},
        {p420_10.get(), SDL_FCC_YV12, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(av_get_pix_fmt_name((AVPixelFormat)c.frame->format));
        morvu::test::LogCapture log;
        OverlayPtr o = make_overlay(SDL_FCC__ES2, 320, 240, c.frame->format);
        ASSERT_TRUE(o);
        EXPECT_EQ(o->format, c.format);
        // The message names the format that was chosen, not the _ES2 that was asked for.
        EXPECT_TRUE(log.contains(std::string("SDL_VoutFFmpeg_CreateOverlay(w=320, h=240, fmt=") +
                                     std::string((const char *)&c.format, 4),
                                 "VEZARAZA"));
        ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), c.frame), 0);
        // Equal first planes mean linked and different ones mean converted, and each row states
        // which of the two it expects.
        EXPECT_EQ(o->pixels[0] == c.frame->data[0], c.linked);
    }

    // 10-bit 4:4:4 planes are linked as they are; 10-bit 4:2:0 becomes
    // 8-bit 4:2:0 with V first.
    OverlayPtr i4al = make_overlay(SDL_FCC__ES2, 320, 240, AV_PIX_FMT_YUV444P10LE);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(i4al.get(), p444_10.get()), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(i4al->pixels[i], p444_10->data[i]);
        EXPECT_EQ(i4al->pitches[i], p444_10->linesize[i]);
    }
    OverlayPtr yv12 = make_overlay(SDL_FCC__ES2, 320, 240, AV_PIX_FMT_YUV420P10LE);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(yv12.get(), p420_10.get()), 0);
    // Converted from the 10-bit frame, the same input the overlay had; starting from picture_
    // would skip one rounding step and could differ.
    FramePtr ref = scaled(p420_10.get(), AV_PIX_FMT_YUV420P, 320, 240);
    EXPECT_TRUE(same_plane(yv12.get(), 0, ref.get(), 0));
    EXPECT_TRUE(same_plane(yv12.get(), 1, ref.get(), 2));
    EXPECT_TRUE(same_plane(yv12.get(), 2, ref.get(), 1));
}

TEST_F(Overlay, TenBitOverlayConvertsOtherInput)
{
    // An "I4AL" overlay given 8-bit 4:2:0 keeps its own 4:4:4 10-bit buffer
    // with 2-byte samples, the width padded to 16.
    OverlayPtr o = make_overlay(SDL_FCC_I4AL, 321, 241, AV_PIX_FMT_YUV420P);
    // An odd size, so both the padding and the last column and line are put to the test.
    FramePtr src = scaled(picture_, AV_PIX_FMT_YUV420P, 321, 241);
    ASSERT_TRUE(o && src);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), src.get()), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(o->pitches[i], 336 * 2);
    // At 4:4:4 all three planes have the full size, so each is compared over 642 bytes in all 241
    // lines.
    FramePtr ref = scaled(src.get(), AV_PIX_FMT_YUV444P10LE, 321, 241);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(same_plane(o.get(), i, ref.get(), i));
}

TEST(OverlayCreate, UnknownFormatsGiveNoOverlay)
{
    morvu::test::LogCapture log;
    // A known code without a software layout, a zero code and a code that is not supported at all
    // must each give an empty pointer.
    for (uint32_t format : {SDL_FCC__AMC, 0u, SDL_FOURCC('N', 'V', '1', '2')})
        EXPECT_FALSE(make_overlay(format, 320, 240, AV_PIX_FMT_YUV420P));
    EXPECT_TRUE(log.contains("unknown format _AMC"));
    // A null output is refused before its overlay format is needed.
    EXPECT_EQ(SDL_VoutFFmpeg_CreateOverlay(320, 240, AV_PIX_FMT_YUV420P, nullptr), nullptr);
}

TEST(OverlayCreate, GeometriesThatWouldOverflowAreRefused)
{
    struct Case {
        uint32_t format;
        int w, h;
        bool ok;
        // Checked right after creation, without a fill; 0 merely fills the rows that expect no
        // overlay.
        int pitch0;
    };
    // Pitches have to fit 16 bits, so 65535 is the limit after padding. RV32 at 16380 gives 65520,
    // while 16381 pads to 16384 and gives 65536. I4AL at 16000 passes on pitch with 32000 bytes,
    // but 32000 * 1048576 bytes for a single plane do not fit an int.
    const Case cases[] = {
        // The widest picture whose padded pitch fits 16 bits, and one more.
        {SDL_FCC_RV32, 16380, 16, true, 65520},
        {SDL_FCC_RV32, 16381, 16, false, 0},
        {SDL_FCC_BGRA, 16381, 16, false, 0},
        {SDL_FCC_RV24, 21840, 16, true, 65520},
        {SDL_FCC_RV24, 21841, 16, false, 0},
        {SDL_FCC_RV16, 32760, 16, true, 65520},
        {SDL_FCC_RV16, 32761, 16, false, 0},
        {SDL_FCC_I4AL, 32752, 16, true, 65504},
        {SDL_FCC_I4AL, 32753, 16, false, 0},
        {SDL_FCC_I420, 65520, 16, true, 65520},
        {SDL_FCC_YV12, 65521, 16, false, 0},
        // Padding or buffer size beyond an int.
        {SDL_FCC_I420, INT_MAX, 16, false, 0},
        {SDL_FCC_RV32, INT_MAX - 2, 1, false, 0},
        {SDL_FCC_RV32, 16, INT_MAX, false, 0},
        {SDL_FCC_I4AL, 16000, 1 << 20, false, 0},
        // Nothing to hold.
        {SDL_FCC_RV32, 0, 16, false, 0},
        {SDL_FCC_RV32, 16, 0, false, 0},
        {SDL_FCC_I420, -16, 16, false, 0},
        {SDL_FCC_I420, 16, -16, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string((const char *)&c.format, 4) + " " + std::to_string(c.w) + "x" +
                     std::to_string(c.h));
        OverlayPtr o = make_overlay(c.format, c.w, c.h, AV_PIX_FMT_YUV420P);
        // Stops at the first wrong row, whose format and size the trace above names.
        ASSERT_EQ(o != nullptr, c.ok);
        if (o) {
            EXPECT_EQ(o->pitches[0], c.pitch0);
        }
    }
}

TEST_F(Overlay, WidestOverlayHoldsAPicture)
{
    // Four lines are enough, since only the width is at its limit, and they keep the buffers
    // small.
    FramePtr wide = scaled(picture_, AV_PIX_FMT_YUV420P, 16380, 4);
    OverlayPtr o = make_overlay(SDL_FCC_RV32, 16380, 4, AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(wide && o);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), wide.get()), 0);
    // Read as a signed 16-bit number this pitch would be -16, so the comparison below would go
    // wrong from the second line on.
    EXPECT_EQ(o->pitches[0], 65520);
    FramePtr full = nearest_444(wide.get());
    FramePtr ref = scaled(full.get(), AV_PIX_FMT_RGB0, 16380, 4);
    ASSERT_TRUE(ref);
    Diff d = compare_rgb(o->pixels[0], o->pitches[0], kRGB0, ref->data[0], ref->linesize[0], kRGB0,
                         0, 16380, 4);
    EXPECT_LE(d.max, 4);
}

TEST_F(Overlay, RefusesPicturesItCannotHold)
{
    // Neither overlay scales the picture to fit; a frame larger than the overlay is refused with
    // -1.
    OverlayPtr small = make_overlay(SDL_FCC_RV32, 160, 120, AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(small);
    EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(small.get(), picture_), -1);
    // One line short is enough, even though 239 and 240 lines both have 120 chroma lines and the
    // layout would allow linking.
    OverlayPtr yuv = make_overlay(SDL_FCC_I420, 320, 239, AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(yuv);
    EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(yuv.get(), picture_), -1);
    EXPECT_EQ(SDL_VoutFillFrameYUVOverlay(yuv.get(), nullptr), -1);

    // The fill of this kind refuses overlays of another kind.
    SDL_VoutOverlay foreign{};
    // A format that this kind does support, so the refusal cannot come from the format. Everything
    // else in the overlay is zero, including its class.
    foreign.format = SDL_FCC_I420;
    // Called directly because the foreign overlay has no fill slot, and the wrapper would have
    // answered -1 without getting here.
    EXPECT_EQ(SDL_VoutFFmpeg_ConvertPicture(&foreign, picture_), -1);
    EXPECT_EQ(SDL_VoutFFmpeg_ConvertPicture(nullptr, picture_), -1);
}

TEST_F(Overlay, LineSizesBeyondSixteenBitsAreCopiedNotLinked)
{
    // A frame that runs bottom-up (negative line sizes) cannot be shown
    // through 16-bit pitches; it is copied into the overlay's buffer.
    FramePtr flipped(av_frame_clone(picture_));
    ASSERT_TRUE(flipped);
    // Each plane starts at its last line and steps backwards, so line y shows line h - 1 - y of
    // the original. Only the clone's own pointers and line sizes change; the pixels shared with
    // picture_ stay as they are.
    for (int i = 0; i < 3; ++i) {
        int h = plane_height(AV_PIX_FMT_YUV420P, i, 240);
        // Has to come before the sign change below, because it needs the line size while it is
        // still positive.
        flipped->data[i] += (size_t)(h - 1) * flipped->linesize[i];
        flipped->linesize[i] = -flipped->linesize[i];
    }
    // The scaler follows negative line sizes, so the reference is upright in memory and shows the
    // flipped picture.
    FramePtr ref = scaled(flipped.get(), AV_PIX_FMT_YUV420P, 320, 240);
    OverlayPtr o = make_overlay(SDL_FCC_YV12, 320, 240, AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(o && ref);
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), flipped.get()), 0);
    // The pitch of the overlay's own buffer. The formats match and would normally be linked, so
    // this and the plane checks show that a copy was made.
    EXPECT_EQ(o->pitches[0], 320);
    EXPECT_TRUE(same_plane(o.get(), 0, ref.get(), 0));
    EXPECT_TRUE(same_plane(o.get(), 1, ref.get(), 2));
    EXPECT_TRUE(same_plane(o.get(), 2, ref.get(), 1));
}

TEST_F(Overlay, LockUnlockAndFree)
{
    OverlayPtr o = make_overlay(SDL_FCC_I420, 320, 240, AV_PIX_FMT_YUV420P);
    ASSERT_TRUE(o);
    EXPECT_EQ(o->unref, nullptr);
    EXPECT_EQ(o->is_private, 0);
    EXPECT_EQ(SDL_VoutLockYUVOverlay(o.get()), 0);
    EXPECT_EQ(SDL_VoutUnlockYUVOverlay(o.get()), 0);
    // Without an unref slot the link stays until the next fill or the free.
    ASSERT_EQ(SDL_VoutFillFrameYUVOverlay(o.get(), picture_), 0);
    // Taken after the fill, so it already includes the overlay's own reference.
    const int refs = av_buffer_get_ref_count(picture_->buf[0]);
    SDL_VoutUnrefYUVOverlay(o.get());
    EXPECT_EQ(av_buffer_get_ref_count(picture_->buf[0]), refs);

    morvu::test::LogCapture log;
    // Ownership leaves the smart pointer so that the overlay can be freed by hand below without
    // being freed a second time.
    SDL_VoutOverlay *raw = o.release();
    char expected[64];
    // Composed before the free, while the pointer is still valid to use.
    snprintf(expected, sizeof(expected), "SDL_Overlay(ffmpeg): overlay_free_l(%p)", (void *)raw);
    SDL_VoutFreeYUVOverlay(raw);
    EXPECT_TRUE(log.contains(expected, "VEZARAZA"));
    for (const auto &line : log.lines()) {
        if (line.text.find("overlay_free_l") != std::string::npos) {
            EXPECT_EQ(line.prio, ANDROID_LOG_DEBUG) << "a normal free is no error";
        }
    }
    // The free gives back exactly the one reference that the fill had taken.
    EXPECT_EQ(av_buffer_get_ref_count(picture_->buf[0]), refs - 1);
}

}  // namespace
