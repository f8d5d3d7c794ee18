// EGL wrapper of the Android video output (see vyx_egl.h).
#include "android/video/vyx_egl.h"

#include <android/log.h>
#include <stdlib.h>

#include "android/vyx_log.h"

namespace {

// Draws overlays into a native window through EGL and an OpenGL ES 2 renderer. VYX_EGL_display is
// the path of each picture: it makes the context current, building the EGL objects for a new
// window, readies a renderer for the overlay's format, draws, swaps and lets go of the context.
// Display, surface, context and renderer are kept in the struct, so pictures with the same window
// and format reuse them. VYX_EGL_isValid decides whether such a set is complete, and
// VYX_EGL_terminate tears down only a complete one; a failed build cleans up its own objects.
const SDL_Class g_class = {"EGL"};

// A failed query counts as size 0. The result is EGL_TRUE even then, so callers have to judge by
// width and height.
EGLBoolean get_surface_size(VYX_EGL *egl)
{
    EGLint w = 0, h = 0;
    if (!eglQuerySurface(egl->display, egl->surface, EGL_WIDTH, &w)) {
        ALOGE("[EGL] eglQuerySurface(EGL_WIDTH) returned error %d", eglGetError());
        w = 0;
    }
    if (!eglQuerySurface(egl->display, egl->surface, EGL_HEIGHT, &h)) {
        ALOGE("[EGL] eglQuerySurface(EGL_HEIGHT) returned error %d", eglGetError());
        h = 0;
    }
    egl->width = w;
    egl->height = h;
    return EGL_TRUE;
}

}  // namespace

extern "C" {

EGLBoolean VYX_EGL_setSurfaceSize(VYX_EGL *egl, int width, int height)
{
    if (!VYX_EGL_isValid(egl))
        return EGL_FALSE;
    // Measures the surface first, so that the window's geometry is set only when the size really
    // differs.
    get_surface_size(egl);
    if (egl->width == width && egl->height == height)
        return EGL_TRUE;
    // Passing the window's present format back keeps the one VYX_EGL_makeCurrent chose to suit the
    // EGL configuration.
    int format = ANativeWindow_getFormat(egl->window);
    ALOGI("ANativeWindow_setBuffersGeometry(w=%d,h=%d) -> (w=%d,h=%d);", egl->width, egl->height, width, height);
    int ret = ANativeWindow_setBuffersGeometry(egl->window, width, height, format);
    if (ret) {
        ALOGE("[EGL] ANativeWindow_setBuffersGeometry() returned error %d", ret);
        return EGL_FALSE;
    }
    get_surface_size(egl);
    // Success means a surface with a nonzero size, not one of exactly the requested size. The
    // viewport is set from the measured values for that reason.
    return egl->width && egl->height ? EGL_TRUE : EGL_FALSE;
}

EGLBoolean VYX_EGL_makeCurrent(VYX_EGL *egl, ANativeWindow *window)
{
    // The quick path for each further picture: same window and a complete set of objects, so only
    // the binding to this thread is missing. A null window never matches.
    if (window && window == egl->window && egl->display && egl->surface && egl->context) {
        if (!eglMakeCurrent(egl->display, egl->surface, egl->surface, egl->context)) {
            ALOGE("[EGL] elgMakeCurrent() failed (cached)\n");
            return EGL_FALSE;
        }
        return EGL_TRUE;
    }
    // Must come before the window is replaced: VYX_EGL_terminate does nothing when egl->window is
    // null, so storing a null window first would leave the old objects alive.
    VYX_EGL_terminate(egl);
    egl->window = window;
    // A null window thus tears everything down and reports failure, as there is nothing to draw
    // into.
    if (!window)
        return EGL_FALSE;

    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) {
        ALOGE("[EGL] eglGetDisplay failed\n");
        return EGL_FALSE;
    }
    EGLint major, minor;
    if (!eglInitialize(display, &major, &minor)) {
        ALOGE("[EGL] eglInitialize failed\n");
        return EGL_FALSE;
    }
    ALOGI("[EGL] eglInitialize %d.%d\n", (int)major, (int)minor);

    static const EGLint config_attribs[] = {
        EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
        EGL_SURFACE_TYPE, EGL_WINDOW_BIT,
        EGL_BLUE_SIZE, 8,
        EGL_GREEN_SIZE, 8,
        EGL_RED_SIZE, 8,
        EGL_NONE,
    };
    // Has to agree with EGL_OPENGL_ES2_BIT above; without this attribute EGL would create a
    // version 1 context, which has no shaders.
    static const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // These are declared ahead of the first goto because C++ forbids jumping over an initialised
    // variable.
    EGLConfig config = nullptr;
    EGLint num_config = 0;
    EGLint native_visual_id = 0;
    EGLSurface surface = EGL_NO_SURFACE;
    EGLContext context = EGL_NO_CONTEXT;
    int32_t width, height;
    int ret;
    // Success with no configuration leaves none to use: a failure too.
    if (!eglChooseConfig(display, config_attribs, &config, 1, &num_config) || num_config < 1) {
        ALOGE("[EGL] eglChooseConfig failed\n");
        goto fail;
    }
    // The window's buffers must have the pixel format of the chosen configuration, so its visual
    // id is handed to the window before the surface is created.
    if (!eglGetConfigAttrib(display, config, EGL_NATIVE_VISUAL_ID, &native_visual_id)) {
        ALOGE("[EGL] eglGetConfigAttrib() returned error %d", eglGetError());
        goto fail;
    }
    width = ANativeWindow_getWidth(window);
    height = ANativeWindow_getHeight(window);
    ALOGI("[EGL] ANativeWindow_setBuffersGeometry(f=%d);", native_visual_id);
    ret = ANativeWindow_setBuffersGeometry(window, width, height, native_visual_id);
    if (ret) {
        ALOGE("[EGL] ANativeWindow_setBuffersGeometry(format) returned error %d", ret);
        goto fail;
    }
    surface = eglCreateWindowSurface(display, config, (EGLNativeWindowType)window, nullptr);
    if (surface == EGL_NO_SURFACE) {
        ALOGE("[EGL] eglCreateWindowSurface failed\n");
        goto fail;
    }
    context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attribs);
    if (context == EGL_NO_CONTEXT) {
        ALOGE("[EGL] eglCreateContext failed\n");
        // From here on each failure first destroys what was made so far, since the locals are the
        // only handles to it; the label then terminates the display.
        eglDestroySurface(display, surface);
        goto fail;
    }
    if (!eglMakeCurrent(display, surface, surface, context)) {
        ALOGE("[EGL] elgMakeCurrent() failed (new)\n");
        eglDestroyContext(display, context);
        eglDestroySurface(display, surface);
        goto fail;
    }
    // Sets state that belongs to the context, so it needs the new context current and runs once
    // per context.
    VYX_GLES2_Renderer_setupGLES();
    // Stored only after every step has succeeded. A failed build leaves these fields null, and the
    // next call with the same window builds anew instead of taking the quick path.
    egl->display = display;
    egl->surface = surface;
    egl->context = context;
    return EGL_TRUE;
fail:
    eglTerminate(display);
    return EGL_FALSE;
}

EGLBoolean VYX_EGL_prepareRenderer(VYX_EGL *egl, SDL_VoutOverlay *overlay)
{
    // A renderer serves exactly one format, so a change of format, or having no renderer yet,
    // leads to a new one.
    if (!VYX_GLES2_Renderer_isValid(egl->renderer) || !VYX_GLES2_Renderer_isFormat(egl->renderer, overlay->format)) {
        // Reset deletes the GL objects while the context is current; freeP releases only the
        // memory and would lose their names if it came first.
        VYX_GLES2_Renderer_reset(egl->renderer);
        VYX_GLES2_Renderer_freeP(&egl->renderer);
        egl->renderer = VYX_GLES2_Renderer_create(overlay);
        if (!egl->renderer) {
            ALOGE("[EGL] Could not create render.");
            return EGL_FALSE;
        }
        // Use runs once per renderer. If it fails the renderer is dropped, or the next picture
        // would find a matching format and skip this setup.
        if (!VYX_GLES2_Renderer_use(egl->renderer)) {
            ALOGE("[EGL] Could not use render.");
            VYX_GLES2_Renderer_reset(egl->renderer);
            VYX_GLES2_Renderer_freeP(&egl->renderer);
            return EGL_FALSE;
        }
    }
    // Checked for each picture, so the window's buffers follow an overlay of another size even
    // when the renderer is kept.
    if (!VYX_EGL_setSurfaceSize(egl, overlay->w, overlay->h)) {
        ALOGE("[EGL] VYX_EGL_setSurfaceSize(%d, %d) failed\n", overlay->w, overlay->h);
        return EGL_FALSE;
    }
    glViewport(0, 0, egl->width, egl->height);
    VYX_GLES2_checkError("glViewport");
    return EGL_TRUE;
}

VYX_EGL *VYX_EGL_create(void)
{
    VYX_EGL *egl = (VYX_EGL *)calloc(1, sizeof(VYX_EGL));
    if (!egl)
        return nullptr;
    egl->opaque_class = &g_class;
    return egl;
}

void VYX_EGL_free(VYX_EGL *egl)
{
    if (!egl)
        return;
    VYX_EGL_terminate(egl);
    free(egl);
}

void VYX_EGL_freep(VYX_EGL **egl)
{
    if (!egl || !*egl)
        return;
    VYX_EGL_free(*egl);
    *egl = nullptr;
}

EGLBoolean VYX_EGL_isValid(VYX_EGL *egl)
{
    return egl && egl->window && egl->display && egl->surface && egl->context ? EGL_TRUE : EGL_FALSE;
}

// The overlay must not be null, as its format and size are read without a test.
EGLBoolean VYX_EGL_display(VYX_EGL *egl, ANativeWindow *window, SDL_VoutOverlay *overlay)
{
    if (!egl)
        return EGL_FALSE;
    if (!VYX_EGL_makeCurrent(egl, window))
        return EGL_FALSE;
    EGLBoolean ret = EGL_FALSE;
    if (!VYX_EGL_prepareRenderer(egl, overlay)) {
        ALOGE("[EGL] VYX_EGL_prepareRenderer failed\n");
    } else if (!VYX_GLES2_Renderer_renderOverlay(egl->renderer, overlay)) {
        ALOGE("[EGL] VYX_GLES2_render failed\n");
    } else {
        eglSwapBuffers(egl->display, egl->surface);
        ret = EGL_TRUE;
    }
    // Done after failed drawing too: a context still current here could not be made current or
    // torn down properly on another thread.
    eglMakeCurrent(egl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglReleaseThread();
    return ret;
}

void VYX_EGL_terminate(VYX_EGL *egl)
{
    if (!VYX_EGL_isValid(egl))
        return;
    // The renderer's GL objects go with the context.
    VYX_GLES2_Renderer_freeP(&egl->renderer);
    if (egl->display) {
        // A current context or surface is only marked for deletion by the destroy calls, so it is
        // unbound first.
        eglMakeCurrent(egl->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        if (egl->context)
            eglDestroyContext(egl->display, egl->context);
        if (egl->surface)
            eglDestroySurface(egl->display, egl->surface);
        eglTerminate(egl->display);
        eglReleaseThread();
    }
    // With these cleared VYX_EGL_isValid is false and a second terminate does nothing. The window
    // pointer stays, but the quick path also needs the three handles.
    egl->context = EGL_NO_CONTEXT;
    egl->surface = EGL_NO_SURFACE;
    egl->display = EGL_NO_DISPLAY;
}

void VYX_EGL_releaseWindow(VYX_EGL *egl)
{
    if (!egl || !egl->renderer)
        return;
    VYX_EGL_terminate(egl);
}

}  // extern "C"
