package android.view;

/**
 * Stand-in for the platform's drawing surface. The plain constructor makes
 * a shell without a window. The test constructor (width, height, format)
 * makes a native window (libandroid stand-in) and holds one reference to
 * it until release(); the window records every posted frame.
 */
public class Surface {
    /** The native window, or 0 (read by ANativeWindow_fromSurface). */
    private long mNativeObject;

    private static boolean loaded;

    private static synchronized void loadNatives() {
        if (!loaded) {
            System.loadLibrary("android");
            loaded = true;
        }
    }

    public Surface() {}

    /** A Surface over a new native window of that size and pixel format. */
    public Surface(int width, int height, int format) {
        loadNatives();
        mNativeObject = nativeCreate(width, height, format);
        if (mNativeObject == 0)
            throw new IllegalArgumentException("bad window geometry " + width + "x" + height + " f=" + format);
    }

    public synchronized boolean isValid() { return mNativeObject != 0; }

    /** Drops the Surface's own reference to its window. */
    public synchronized void release() {
        if (mNativeObject != 0) {
            nativeRelease(mNativeObject);
            mNativeObject = 0;
        }
    }

    /** One posted frame: geometry, format, producer (1 EGL, 2 CPU), time. */
    public static final class Frame {
        public final int width, height, stride, format, producer;
        public final long nanos;
        public final int size;

        Frame(long[] v) {
            width = (int) v[0];
            height = (int) v[1];
            stride = (int) v[2];
            format = (int) v[3];
            producer = (int) v[4];
            nanos = v[5];
            size = (int) v[6];
        }
    }

    public synchronized int referenceCountForHost() { return mNativeObject == 0 ? 0 : nativeRefCount(mNativeObject); }

    public static int liveWindowsForHost() {
        loadNatives();
        return nativeLiveWindows();
    }

    /**
     * EGL window surfaces and contexts alive and displays initialized in
     * this process (the EGL stand-in's count; needs the player library).
     */
    public static long[] eglObjectsForHost() { return nativeEglObjects(); }

    public synchronized void setStrideExtraForHost(int pixels) { nativeSetStrideExtra(check(), pixels); }

    public synchronized void setKeepPixelsForHost(int frames) { nativeSetKeepPixels(check(), frames); }

    public synchronized int postedCountForHost() { return mNativeObject == 0 ? 0 : nativeFrameCount(mNativeObject); }

    public synchronized Frame postedFrameForHost(int index) {
        long[] v = new long[7];
        return nativeFrameInfo(check(), index, v) ? new Frame(v) : null;
    }

    /** The frame's buffer bytes (null when no longer kept). */
    public synchronized byte[] postedPixelsForHost(int index) { return nativeFramePixels(check(), index); }

    public synchronized void clearPostedForHost() { nativeClearFrames(check()); }

    private long check() {
        if (mNativeObject == 0)
            throw new IllegalStateException("no window");
        return mNativeObject;
    }

    private static native long nativeCreate(int width, int height, int format);
    private static native void nativeRelease(long window);
    private static native int nativeRefCount(long window);
    private static native int nativeLiveWindows();
    private static native void nativeSetStrideExtra(long window, int pixels);
    private static native void nativeSetKeepPixels(long window, int frames);
    private static native int nativeFrameCount(long window);
    private static native boolean nativeFrameInfo(long window, int index, long[] out);
    private static native byte[] nativeFramePixels(long window, int index);
    private static native void nativeClearFrames(long window);
    private static native long[] nativeEglObjects();
}
