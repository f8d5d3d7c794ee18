// EGL shim: Android-style window surfaces over Mesa's surfaceless display
// (see morvu_egl_shim.h). Every other call goes to the system's EGL as it is.
#include "morvu_egl_shim.h"

#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <android/native_window.h>

#include "morvu_native_window_host.h"

#ifndef EGL_PLATFORM_SURFACELESS_MESA
#define EGL_PLATFORM_SURFACELESS_MESA 0x31DD
#endif

namespace {

// The shim exports functions under these same names, so it reaches the system's versions only
// through these pointers.
struct Real {
    void *lib = nullptr;
#define F(name) decltype(&::name) name = nullptr;
    F(eglGetError) F(eglInitialize) F(eglTerminate) F(eglChooseConfig) F(eglGetConfigAttrib)
    F(eglCreatePbufferSurface) F(eglDestroySurface) F(eglQuerySurface) F(eglMakeCurrent)
    F(eglSwapBuffers) F(eglCreateContext) F(eglDestroyContext) F(eglReleaseThread)
    F(eglGetProcAddress) F(eglGetCurrentContext) F(eglQueryString)
#undef F
    PFNEGLGETPLATFORMDISPLAYEXTPROC eglGetPlatformDisplayEXT = nullptr;
};

// Loads the library on the first call and keeps it for the life of the process; the function-local
// static runs the loading once even when several threads call at the same time.
Real &real()
{
    static Real r = [] {
        Real x;
        x.lib = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
        if (!x.lib) {
            fprintf(stderr, "egl shim: %s\n", dlerror());
            abort();
        }
// Looks the name up through the library's own handle. A plain call by name could resolve to the
// shim's exported function and call itself without end.
#define F(name) x.name = reinterpret_cast<decltype(x.name)>(dlsym(x.lib, #name));
        F(eglGetError) F(eglInitialize) F(eglTerminate) F(eglChooseConfig) F(eglGetConfigAttrib)
        F(eglCreatePbufferSurface) F(eglDestroySurface) F(eglQuerySurface) F(eglMakeCurrent)
        F(eglSwapBuffers) F(eglCreateContext) F(eglDestroyContext) F(eglReleaseThread)
        F(eglGetProcAddress) F(eglGetCurrentContext) F(eglQueryString)
#undef F
        x.eglGetPlatformDisplayEXT = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(
            x.eglGetProcAddress("eglGetPlatformDisplayEXT"));
        return x;
    }();
    return r;
}

// A window surface: a pbuffer of the window's buffer size.
struct WindowSurface {
    EGLDisplay display;
    EGLConfig config;
    ANativeWindow *window;
    // The surface the system's EGL knows. Callers get the address of the WindowSurface as their
    // EGLSurface, so the pbuffer can be replaced without their handle changing.
    EGLSurface pbuffer;
    EGLint width, height, format;
};

std::mutex g_mutex;  // guards everything below
std::set<WindowSurface *> g_surfaces;
// Between locked sections an entry exists only while its count is above zero.
std::map<EGLDisplay, int> g_display_refs;
MorvuEglCounters g_counters;
bool g_no_config = false;
bool g_fail_size_query = false;
thread_local EGLint t_error = EGL_SUCCESS;  // an error of the shim's own, until read
thread_local WindowSurface *t_current = nullptr;
// Kept so that follow_window_l can bind the same context to a new pbuffer.
thread_local EGLContext t_context = EGL_NO_CONTEXT;

// Functions ending in _l expect the caller to hold g_mutex, which is not recursive.
WindowSurface *find_l(EGLSurface s)
{
    // The handle is only compared with stored addresses, not dereferenced, so a surface of the
    // system's own or EGL_NO_SURFACE gives null.
    auto it = g_surfaces.find(static_cast<WindowSurface *>(s));
    return it == g_surfaces.end() ? nullptr : *it;
}

EGLSurface make_pbuffer(EGLDisplay d, EGLConfig c, EGLint w, EGLint h)
{
    const EGLint attrs[] = {EGL_WIDTH, w, EGL_HEIGHT, h, EGL_NONE};
    return real().eglCreatePbufferSurface(d, c, attrs);
}

// Takes the window's current buffer geometry (a dequeue); a new size
// replaces the pbuffer, rebinding it when it is current on this thread.
bool follow_window_l(WindowSurface *ws)
{
    EGLint w, h, f;
    morvu_native_window_dequeue_geometry(ws->window, &w, &h, &f);
    // Taken even when the size is unchanged: a new format needs no new pbuffer, but eglSwapBuffers
    // hands it on with the pixels.
    ws->format = f;
    if (w == ws->width && h == ws->height)
        return true;
    // The new pbuffer is made and bound before the old one goes. If the window grows from 640x480
    // to 1280x720 and the bind fails, the new pbuffer is destroyed and the surface keeps its
    // 640x480 one.
    EGLSurface pb = make_pbuffer(ws->display, ws->config, w, h);
    if (pb == EGL_NO_SURFACE)
        return false;
    // Without the rebind, the context would go on drawing into the old pbuffer, which is destroyed
    // below.
    if (t_current == ws && !real().eglMakeCurrent(ws->display, pb, pb, t_context)) {
        real().eglDestroySurface(ws->display, pb);
        return false;
    }
    real().eglDestroySurface(ws->display, ws->pbuffer);
    ws->pbuffer = pb;
    ws->width = w;
    ws->height = h;
    return true;
}

EGLSurface real_of_l(EGLSurface s)
{
    WindowSurface *ws = find_l(s);
    return ws ? ws->pbuffer : s;
}

void destroy_l(WindowSurface *ws)
{
    // Otherwise later calls on this thread would compare surfaces with a freed address.
    if (t_current == ws)
        t_current = nullptr;
    real().eglDestroySurface(ws->display, ws->pbuffer);
    // The disconnect comes before the release, which may drop the last reference to the window.
    morvu_native_window_disconnect(ws->window, MORVU_PRODUCER_EGL);
    ANativeWindow_release(ws->window);
    g_surfaces.erase(ws);
    delete ws;
    g_counters.window_surfaces_destroyed++;
}

}  // namespace

extern "C" {

void morvu_egl_shim_counters(MorvuEglCounters *out)
{
    std::lock_guard<std::mutex> l(g_mutex);
    *out = g_counters;
}

void morvu_egl_shim_reset_counters(void)
{
    std::lock_guard<std::mutex> l(g_mutex);
    // Surfaces and display references stay as they are. An object alive now will later count as
    // destroyed without a counted creation, so reset while nothing is alive if the differences
    // matter.
    g_counters = MorvuEglCounters{};
}

int morvu_egl_shim_display_refs(EGLDisplay display)
{
    std::lock_guard<std::mutex> l(g_mutex);
    auto it = g_display_refs.find(display);
    return it == g_display_refs.end() ? 0 : it->second;
}

void morvu_egl_shim_set_no_config(int on)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_no_config = on != 0;
}

void morvu_egl_shim_set_fail_size_query(int on)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_fail_size_query = on != 0;
}

EGLint eglGetError(void)
{
    EGLint own = t_error;
    t_error = EGL_SUCCESS;
    // Asked even when the shim's own error wins, so that one call clears both and no old system
    // error turns up at the next.
    EGLint sys = real().eglGetError();
    return own != EGL_SUCCESS ? own : sys;
}

EGLDisplay eglGetDisplay(EGLNativeDisplayType display_id)
{
    if (display_id != EGL_DEFAULT_DISPLAY)
        return EGL_NO_DISPLAY;
    Real &r = real();
    // The extension's entry point can be null; the caller then gets EGL_NO_DISPLAY, as for a
    // display that is not the default one.
    EGLDisplay d = r.eglGetPlatformDisplayEXT
                       ? r.eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)
                       : EGL_NO_DISPLAY;
    if (d != EGL_NO_DISPLAY) {
        std::lock_guard<std::mutex> l(g_mutex);
        g_counters.displays_got++;
    }
    return d;
}

EGLBoolean eglInitialize(EGLDisplay dpy, EGLint *major, EGLint *minor)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_counters.initialize_calls++;
    // Adds an entry of 0 for a new display, which is erased below if the system refuses it. A
    // failed repeat leaves the earlier count alone.
    int &refs = g_display_refs[dpy];
    EGLint ma = 0, mi = 0;
    // Mesa answers the version again for an initialized display.
    if (!real().eglInitialize(dpy, &ma, &mi)) {
        if (refs == 0)
            g_display_refs.erase(dpy);
        return EGL_FALSE;
    }
    // Only the step from 0 to 1 is a real initialization: three calls leave refs at 3 and add 1 to
    // displays_initialized.
    if (refs++ == 0)
        g_counters.displays_initialized++;
    if (major)
        *major = ma;
    if (minor)
        *minor = mi;
    return EGL_TRUE;
}

EGLBoolean eglTerminate(EGLDisplay dpy)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_counters.terminate_calls++;
    auto it = g_display_refs.find(dpy);
    if (it == g_display_refs.end())
        return dpy == EGL_NO_DISPLAY ? (t_error = EGL_BAD_DISPLAY, EGL_FALSE) : EGL_TRUE;
    // With a count of 2, the first call leaves 1 and returns here; the second reaches 0 and ends
    // the display.
    if (--it->second > 0)
        return EGL_TRUE;
    g_display_refs.erase(it);
    // What the display still holds goes with it.
    std::vector<WindowSurface *> left;
    // Collected first, because destroy_l erases from g_surfaces and would invalidate the iterator
    // of a loop running over it.
    for (WindowSurface *ws : g_surfaces)
        if (ws->display == dpy)
            left.push_back(ws);
    for (WindowSurface *ws : left)
        destroy_l(ws);
    g_counters.displays_terminated++;
    // Comes last, so that the pbuffers above are destroyed while their display is still
    // initialized.
    return real().eglTerminate(dpy);
}

EGLBoolean eglChooseConfig(EGLDisplay dpy, const EGLint *attrib_list, EGLConfig *configs, EGLint config_size,
                           EGLint *num_config)
{
    std::vector<EGLint> attrs;
    // Copies the name and value pairs, since the caller's list is const. A null list becomes a
    // lone EGL_NONE.
    for (const EGLint *a = attrib_list; a && *a != EGL_NONE; a += 2) {
        EGLint v = a[1];
        // Only the window bit is exchanged: EGL_WINDOW_BIT | EGL_PBUFFER_BIT becomes
        // EGL_PBUFFER_BIT, and other bits stay.
        if (a[0] == EGL_SURFACE_TYPE && (v & EGL_WINDOW_BIT))
            v = (v & ~EGL_WINDOW_BIT) | EGL_PBUFFER_BIT;
        attrs.push_back(a[0]);
        attrs.push_back(v);
    }
    attrs.push_back(EGL_NONE);
    EGLBoolean ok = real().eglChooseConfig(dpy, attrs.data(), configs, config_size, num_config);
    std::lock_guard<std::mutex> l(g_mutex);
    // Changes the count alone; the call still succeeds, and configs may already be filled.
    if (ok && g_no_config && num_config)
        *num_config = 0;
    return ok;
}

EGLBoolean eglGetConfigAttrib(EGLDisplay dpy, EGLConfig config, EGLint attribute, EGLint *value)
{
    Real &r = real();
    if (attribute == EGL_NATIVE_VISUAL_ID) {
        EGLint alpha = 0;
        if (!r.eglGetConfigAttrib(dpy, config, EGL_ALPHA_SIZE, &alpha))
            return EGL_FALSE;
        *value = alpha > 0 ? WINDOW_FORMAT_RGBA_8888 : WINDOW_FORMAT_RGBX_8888;
        return EGL_TRUE;
    }
    EGLBoolean ok = r.eglGetConfigAttrib(dpy, config, attribute, value);
    // The counterpart of the exchange in eglChooseConfig: a caller that checks its configuration
    // finds the window bit it asked for.
    if (ok && attribute == EGL_SURFACE_TYPE && (*value & EGL_PBUFFER_BIT))
        *value |= EGL_WINDOW_BIT;
    return ok;
}

EGLSurface eglCreateWindowSurface(EGLDisplay dpy, EGLConfig config, EGLNativeWindowType win,
                                  const EGLint *attrib_list)
{
    ANativeWindow *window = reinterpret_cast<ANativeWindow *>(win);
    if (!window) {
        t_error = EGL_BAD_NATIVE_WINDOW;
        return EGL_NO_SURFACE;
    }
    std::lock_guard<std::mutex> l(g_mutex);
    if (morvu_native_window_connect(window, MORVU_PRODUCER_EGL) != 0) {
        t_error = EGL_BAD_ALLOC;  // another producer has the window
        return EGL_NO_SURFACE;
    }
    auto *ws = new WindowSurface{dpy, config, window, EGL_NO_SURFACE, 0, 0, 0};
    morvu_native_window_dequeue_geometry(window, &ws->width, &ws->height, &ws->format);
    ws->pbuffer = make_pbuffer(dpy, config, ws->width, ws->height);
    // The shim sets no error of its own here, so eglGetError can pass on the one from the system's
    // failed call.
    if (ws->pbuffer == EGL_NO_SURFACE) {
        morvu_native_window_disconnect(window, MORVU_PRODUCER_EGL);
        delete ws;
        return EGL_NO_SURFACE;
    }
    // The reference and the record come after the last check, so the failure path above has only
    // the connection and ws to undo.
    ANativeWindow_acquire(window);
    g_surfaces.insert(ws);
    g_counters.window_surfaces_created++;
    return static_cast<EGLSurface>(ws);
}

EGLBoolean eglDestroySurface(EGLDisplay dpy, EGLSurface surface)
{
    std::lock_guard<std::mutex> l(g_mutex);
    if (WindowSurface *ws = find_l(surface)) {
        destroy_l(ws);
        return EGL_TRUE;
    }
    return real().eglDestroySurface(dpy, surface);
}

EGLBoolean eglQuerySurface(EGLDisplay dpy, EGLSurface surface, EGLint attribute, EGLint *value)
{
    std::lock_guard<std::mutex> l(g_mutex);
    WindowSurface *ws = find_l(surface);
    if (ws && (attribute == EGL_WIDTH || attribute == EGL_HEIGHT)) {
        if (g_fail_size_query) {
            t_error = EGL_BAD_SURFACE;
            return EGL_FALSE;
        }
        // The result is not needed: if no new pbuffer can be made, the old size is answered, and
        // that is still the size being drawn into.
        follow_window_l(ws);
        *value = attribute == EGL_WIDTH ? ws->width : ws->height;
        return EGL_TRUE;
    }
    return real().eglQuerySurface(dpy, ws ? ws->pbuffer : surface, attribute, value);
}

EGLBoolean eglMakeCurrent(EGLDisplay dpy, EGLSurface draw, EGLSurface read, EGLContext ctx)
{
    std::lock_guard<std::mutex> l(g_mutex);
    WindowSurface *ws = find_l(draw);
    // Must come before real_of_l looks up the pbuffer, because following the window may destroy
    // the old one.
    if (ws)
        follow_window_l(ws);
    EGLBoolean ok = real().eglMakeCurrent(dpy, real_of_l(draw), real_of_l(read), ctx);
    // A failed bind leaves the records alone. Unbinding passes EGL_NO_SURFACE, for which ws is
    // null, and so clears t_current.
    if (ok) {
        t_current = ws;
        t_context = ctx;
    }
    return ok;
}

EGLBoolean eglSwapBuffers(EGLDisplay dpy, EGLSurface surface)
{
    std::lock_guard<std::mutex> l(g_mutex);
    WindowSurface *ws = find_l(surface);
    if (!ws)
        return real().eglSwapBuffers(dpy, surface);
    // glReadPixels reads what is current on the calling thread, so any other surface would get the
    // wrong pixels posted.
    if (t_current != ws) {
        t_error = EGL_BAD_SURFACE;
        return EGL_FALSE;
    }
    // Read back what was drawn (bottom row first in GL) and post it top
    // row first.
    size_t row = size_t(ws->width) * 4;
    std::vector<uint8_t> gl(row * ws->height), out(row * ws->height);
    // The caller may have set a larger alignment. With 8, a row of 3 pixels would take 16 bytes
    // instead of 12 and the read would overrun gl.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, ws->width, ws->height, GL_RGBA, GL_UNSIGNED_BYTE, gl.data());
    // With a height of 480, row 0 of out comes from row 479 of gl.
    for (EGLint y = 0; y < ws->height; y++)
        memcpy(&out[row * y], &gl[row * (ws->height - 1 - y)], row);
    if (!real().eglSwapBuffers(dpy, ws->pbuffer))
        return EGL_FALSE;
    if (morvu_native_window_post(ws->window, MORVU_PRODUCER_EGL, out.data(), ws->width, ws->height, ws->width,
                                 ws->format) != 0) {
        t_error = EGL_BAD_NATIVE_WINDOW;
        return EGL_FALSE;
    }
    g_counters.swaps++;
    // A resize during the frame takes effect here, for the next frame; the one just posted kept
    // the size it was drawn at. The swap succeeds even if following fails, since the frame is
    // already out.
    follow_window_l(ws);
    return EGL_TRUE;
}

EGLContext eglCreateContext(EGLDisplay dpy, EGLConfig config, EGLContext share_context, const EGLint *attrib_list)
{
    EGLContext c = real().eglCreateContext(dpy, config, share_context, attrib_list);
    if (c != EGL_NO_CONTEXT) {
        std::lock_guard<std::mutex> l(g_mutex);
        g_counters.contexts_created++;
    }
    return c;
}

EGLBoolean eglDestroyContext(EGLDisplay dpy, EGLContext ctx)
{
    EGLBoolean ok = real().eglDestroyContext(dpy, ctx);
    if (ok) {
        std::lock_guard<std::mutex> l(g_mutex);
        g_counters.contexts_destroyed++;
    }
    return ok;
}

EGLBoolean eglReleaseThread(void)
{
    {
        // Left in place, these records could make follow_window_l rebind a context the thread has
        // let go. The inner scope drops the lock before the system's call.
        std::lock_guard<std::mutex> l(g_mutex);
        t_current = nullptr;
        t_context = EGL_NO_CONTEXT;
    }
    return real().eglReleaseThread();
}

EGLContext eglGetCurrentContext(void)
{
    return real().eglGetCurrentContext();
}

const char *eglQueryString(EGLDisplay dpy, EGLint name)
{
    return real().eglQueryString(dpy, name);
}

__eglMustCastToProperFunctionPointerType eglGetProcAddress(const char *procname)
{
    return real().eglGetProcAddress(procname);
}

}  // extern "C"

// For Java-hosted tests (found through the player library, which needs
// this one): window surfaces and contexts alive, displays initialized.
#include <jni.h>

extern "C" JNIEXPORT jlongArray JNICALL Java_android_view_Surface_nativeEglObjects(JNIEnv *env, jclass)
{
    jlong v[3];
    {
        std::lock_guard<std::mutex> l(g_mutex);
        // All three differences are taken under one lock, so they describe the same moment; the
        // JNI calls wait until it is released.
        v[0] = g_counters.window_surfaces_created - g_counters.window_surfaces_destroyed;
        v[1] = g_counters.contexts_created - g_counters.contexts_destroyed;
        v[2] = g_counters.displays_initialized - g_counters.displays_terminated;
    }
    // When this gives null, an OutOfMemoryError is pending and Java throws it on return.
    jlongArray a = env->NewLongArray(3);
    if (a)
        env->SetLongArrayRegion(a, 0, 3, v);
    return a;
}
