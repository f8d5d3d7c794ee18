// Copy of software overlays into native-window buffers (see
// android_nativewindow.h).
#include "android/video/android_nativewindow.h"

#include <android/log.h>
#include <string.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "android/vyx_log.h"

namespace {

// Copies row by row when the pitches differ, and then only the smaller pitch: from 1920 to 1280
// bytes, each row gives 1280. This keeps a row from running into the next one or past the buffer.
void copy_plane(uint8_t *dst, int dst_pitch, const uint8_t *src, int src_pitch, int lines)
{
    if (lines <= 0)
        return;
    // Equal pitches let the whole plane, row padding included, go in one memcpy.
    if (dst_pitch == src_pitch)
        memcpy(dst, src, (size_t)dst_pitch * lines);
    else
        av_image_copy_plane(dst, dst_pitch, src, src_pitch, dst_pitch < src_pitch ? dst_pitch : src_pitch, lines);
}

// Fills the three planes that lie one after another in the window buffer: Y, then V, then U.
// Overlay planes 1 and 2 go to V and U in that order.
int render_yv12(ANativeWindow_Buffer *b, const SDL_VoutOverlay *o)
{
    if (o->format != SDL_FCC_YV12)
        return -1;
    // The smaller height bounds the copy on both sides: the buffer height is rounded up to even,
    // so it can exceed the overlay's by one row.
    int lines = b->height < o->h ? b->height : o->h;
    int y_pitch = b->stride;
    // Android's YV12 layout wants the chroma stride to be half the luma stride, rounded up to a
    // multiple of 16: a stride of 720 gives 360, then 368.
    int c_pitch = ((b->stride / 2) + 15) & ~15;
    uint8_t *y = (uint8_t *)b->bits;
    // Plane offsets use the buffer's height, not the copied lines. With stride 720 and height 480,
    // V starts at 345600 and U at 345600 + 368 * 240 = 433920.
    uint8_t *v = y + (size_t)y_pitch * b->height;
    uint8_t *u = v + (size_t)c_pitch * (b->height / 2);
    copy_plane(y, y_pitch, o->pixels[0], o->pitches[0], lines);
    copy_plane(v, c_pitch, o->pixels[1], o->pitches[1], lines / 2);
    copy_plane(u, c_pitch, o->pixels[2], o->pitches[2], lines / 2);
    return 0;
}

int render_rgb(ANativeWindow_Buffer *b, const SDL_VoutOverlay *o, uint32_t fourcc, int bpp)
{
    if (o->format != fourcc)
        return -1;
    int lines = b->height < o->h ? b->height : o->h;
    // The window's stride counts pixels while overlay pitches count bytes, hence the factor: 1280
    // pixels at 2 bytes make 2560.
    copy_plane((uint8_t *)b->bits, b->stride * bpp, o->pixels[0], o->pitches[0], lines);
    return 0;
}

int render_rgb565(ANativeWindow_Buffer *b, const SDL_VoutOverlay *o) { return render_rgb(b, o, SDL_FCC_RV16, 2); }
int render_rgb32(ANativeWindow_Buffer *b, const SDL_VoutOverlay *o) { return render_rgb(b, o, SDL_FCC_RV32, 4); }

// Keyed both by window format and by overlay FOURCC, so one lookup serves either side; hal_format
// is the common ground on which the two are compared.
const AndroidHalFourccDescriptor g_descs[] = {
    {HAL_PIXEL_FORMAT_YV12, "HAL_YV12", HAL_PIXEL_FORMAT_YV12, render_yv12},
    {SDL_FCC_YV12, "YV12", HAL_PIXEL_FORMAT_YV12, render_yv12},
    {HAL_PIXEL_FORMAT_RGB_565, "HAL_RGB_565", HAL_PIXEL_FORMAT_RGB_565, render_rgb565},
    {SDL_FCC_RV16, "RV16", HAL_PIXEL_FORMAT_RGB_565, render_rgb565},
    {HAL_PIXEL_FORMAT_RGBX_8888, "HAL_RGBX_8888", HAL_PIXEL_FORMAT_RGBX_8888, render_rgb32},
    {HAL_PIXEL_FORMAT_RGBA_8888, "HAL_RGBA_8888", HAL_PIXEL_FORMAT_RGBA_8888, render_rgb32},
    {HAL_PIXEL_FORMAT_BGRA_8888, "HAL_BGRA_8888", HAL_PIXEL_FORMAT_BGRA_8888, render_rgb32},
    {SDL_FCC_RV32, "RV32", HAL_PIXEL_FORMAT_RGBX_8888, render_rgb32},
};

}  // namespace

extern "C" {

const AndroidHalFourccDescriptor *native_window_get_desc(int fourcc_or_hal)
{
    for (const AndroidHalFourccDescriptor &d : g_descs)
        if (d.fcc_or_hal == (uint32_t)fourcc_or_hal)
            return &d;
    return nullptr;
}

int SDL_Android_NativeWindow_display_l(ANativeWindow *native_window, SDL_VoutOverlay *overlay)
{
    if (!native_window)
        return -1;
    if (!overlay) {
        ALOGE("SDL_Android_NativeWindow_display_l: NULL overlay");
        return -1;
    }
    if (overlay->w <= 0 || overlay->h <= 0) {
        ALOGE("SDL_Android_NativeWindow_display_l: invalid overlay dimensions(%d, %d)", overlay->w, overlay->h);
        return -1;
    }
    int curr_w = ANativeWindow_getWidth(native_window);
    int curr_h = ANativeWindow_getHeight(native_window);
    int curr_format = ANativeWindow_getFormat(native_window);
    // Rounds odd sizes up to even, as the half-size chroma planes need: 1279 becomes 1280, and
    // 1280 stays.
    int buff_w = (overlay->w + 1) & ~1;
    int buff_h = (overlay->h + 1) & ~1;

    const AndroidHalFourccDescriptor *overlay_desc = native_window_get_desc((int)overlay->format);
    if (!overlay_desc) {
        ALOGE("SDL_Android_NativeWindow_display_l: unknown overlay format: %d", (int)overlay->format);
        return -1;
    }
    const AndroidHalFourccDescriptor *voutDesc = native_window_get_desc(curr_format);
    // Compares window formats, not rows: an RV16 overlay matches a window already in RGB_565,
    // whereas RV32 maps to RGBX_8888 and makes a window in RGBA_8888 change. Size is not looked at
    // here; the check after the lock does that.
    if (!voutDesc || voutDesc->hal_format != overlay_desc->hal_format) {
        ALOGD("ANativeWindow_setBuffersGeometry: w=%d, h=%d, f=%.4s(0x%x) => w=%d, h=%d, f=%.4s(0x%x)", curr_w, curr_h,
              (const char *)&curr_format, curr_format, buff_w, buff_h, (const char *)&overlay->format,
              overlay->format);
        int ret = ANativeWindow_setBuffersGeometry(native_window, buff_w, buff_h, overlay_desc->hal_format);
        if (ret < 0) {
            ALOGE("SDL_Android_NativeWindow_display_l: ANativeWindow_setBuffersGeometry: failed %d", ret);
            return ret;
        }
        // No row means no renderer for this call, so the frame is given up; the new geometry has
        // already been requested.
        if (!voutDesc) {
            ALOGE("SDL_Android_NativeWindow_display_l: unknown hal format %d", curr_format);
            return -1;
        }
    }

    ANativeWindow_Buffer out_buffer;
    int ret = ANativeWindow_lock(native_window, &out_buffer, nullptr);
    if (ret < 0) {
        ALOGE("SDL_Android_NativeWindow_display_l: ANativeWindow_lock: failed %d", ret);
        return ret;
    }
    // Catches a changed picture size that left the format alone. The locked buffer has to be
    // posted before it can be let go, so it goes out unfilled; then the right geometry is
    // requested and this frame is reported as failed.
    if (out_buffer.width != buff_w || out_buffer.height != buff_h) {
        ALOGE("unexpected native window buffer (%p)(w:%d, h:%d, fmt:'%.4s'0x%x), expecting (w:%d, h:%d, "
              "fmt:'%.4s'0x%x)",
              (void *)native_window, out_buffer.width, out_buffer.height, (const char *)&out_buffer.format,
              out_buffer.format, buff_w, buff_h, (const char *)&overlay->format, overlay->format);
        ANativeWindow_unlockAndPost(native_window);
        ANativeWindow_setBuffersGeometry(native_window, buff_w, buff_h, overlay_desc->hal_format);
        return -1;
    }
    int render_ret = voutDesc->render(&out_buffer, overlay);
    // Runs whatever the renderer returned, because a successful lock must be matched by a post. A
    // posting failure takes precedence over the renderer's result.
    ret = ANativeWindow_unlockAndPost(native_window);
    if (ret < 0) {
        ALOGE("SDL_Android_NativeWindow_display_l: ANativeWindow_unlockAndPost: failed %d", ret);
        return ret;
    }
    return render_ret;
}

}  // extern "C"
