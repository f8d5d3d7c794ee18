package com.morvu.player;

import android.os.Bundle;
import android.view.Surface;
import com.morvu.player.misc.IMediaDataSource;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;

/**
 * The host's player object over libmorvuPlayer.so.
 *
 * Native code calls the static callbacks below with the weak reference
 * that native_setup received; each resolves it and passes the call on to
 * the object's listeners. Events are handed to an event thread of this
 * class's own, so a listener may call any method of the player, release
 * included. The data-output callbacks run on the player's thread: the
 * listener must consume or copy the buffer before it returns.
 *
 * Volume: setVolume(left, right) sets the audio track's stereo volume,
 * kept for the track of a later prepare too. The playback-volume property
 * (10006) is stored and read back but changes no sound on Android.
 */
public class VezArazaPlayer {
    public static final int OPT_CATEGORY_FORMAT = 1;
    public static final int OPT_CATEGORY_CODEC = 2;
    public static final int OPT_CATEGORY_SWS = 3;
    public static final int OPT_CATEGORY_PLAYER = 4;
    public static final int OPT_CATEGORY_SWR = 5;

    /** Events of the player (postEventFromNative), on the event thread. */
    public interface OnEventListener {
        void onEvent(VezArazaPlayer mp, int what, int arg1, int arg2, Object obj);
    }

    /** Application events with their arguments; true when handled. On the player's thread. */
    public interface OnNativeInvokeListener {
        boolean onNativeInvoke(VezArazaPlayer mp, int what, Bundle args);
    }

    /** The codec name to use for a stream, or null for the default. On the player's thread. */
    public interface OnMediaCodecSelectListener {
        String onMediaCodecSelect(VezArazaPlayer mp, String mimeType, int profile, int level);
    }

    /** Decoded audio and pictures. On the player's thread; the buffer is reused afterwards. */
    public interface OnDataOutputListener {
        void onAudioDataOutput(VezArazaPlayer mp, int channels, int sampleRate, ByteBuffer data, int length);

        void onVideoDataOutput(VezArazaPlayer mp, int width, int height, int pitch, ByteBuffer data, int length);
    }

    private static final ExecutorService sEventThread = Executors.newSingleThreadExecutor(r -> {
        Thread t = new Thread(r, "VezArazaPlayer-events");
        t.setDaemon(true);
        return t;
    });

    static {
        System.loadLibrary("morvuPlayer");
        native_init();
    }

    // Written by native code only, under its lock.
    private long mNativeMediaPlayer;
    private long mNativeMediaDataSource;
    private long mNativeAndroidIO;

    private volatile OnEventListener mOnEventListener;
    private volatile OnNativeInvokeListener mOnNativeInvokeListener;
    private volatile OnMediaCodecSelectListener mOnMediaCodecSelectListener;
    private volatile OnDataOutputListener mOnDataOutputListener;

    public VezArazaPlayer() {
        native_setup(new WeakReference<VezArazaPlayer>(this));
    }

    public void setOnEventListener(OnEventListener l) { mOnEventListener = l; }

    public void setOnNativeInvokeListener(OnNativeInvokeListener l) { mOnNativeInvokeListener = l; }

    public void setOnMediaCodecSelectListener(OnMediaCodecSelectListener l) { mOnMediaCodecSelectListener = l; }

    public void setOnDataOutputListener(OnDataOutputListener l) { mOnDataOutputListener = l; }

    public void setDataSource(String path) { _setDataSource(path, null, null); }

    public void setDataSource(int fd) { _setDataSourceFd(fd); }

    public void setDataSource(IMediaDataSource source) { _setDataSource(source); }

    public void setSurface(Surface surface) { _setVideoSurface(surface); }

    public void prepareAsync() { _prepareAsync(); }

    public void start() { _start(); }

    public void stop() { _stop(); }

    public void pause() { _pause(); }

    public void release() { _release(); }

    public void reset() { _reset(); }

    public void setOption(int category, String name, String value) { _setOption(category, name, value); }

    public void setOption(int category, String name, long value) { _setOption(category, name, value); }

    public String getVideoCodecInfo() { return _getVideoCodecInfo(); }

    public String getAudioCodecInfo() { return _getAudioCodecInfo(); }

    public Bundle getMediaMeta() { return _getMediaMeta(); }

    public void setLoopCount(int count) { _setLoopCount(count); }

    public int getLoopCount() { return _getLoopCount(); }

    public float getPropertyFloat(int id, float defaultValue) { return _getPropertyFloat(id, defaultValue); }

    public void setPropertyFloat(int id, float value) { _setPropertyFloat(id, value); }

    public long getPropertyLong(int id, long defaultValue) { return _getPropertyLong(id, defaultValue); }

    public void setPropertyLong(int id, long value) { _setPropertyLong(id, value); }

    public void setStreamSelected(int stream, boolean selected) { _setStreamSelected(stream, selected); }

    public void setFrameAtTime(String path, long start, long end, int count, int definition) {
        _setFrameAtTime(path, start, end, count, definition);
    }

    public void setForceDisplay() { _setForceDisplay(); }

    public int setPlayCache(int ms) { return _setPlayCache(ms); }

    public void setStreamLatency(int latencyMs, long senderUtcMs) { _setStreanLatency(latencyMs, senderUtcMs); }

    public void setMute(int mute) { _setMute(mute); }

    public static String getColorFormatName(int format) { return _getColorFormatName(format); }

    public static void profileBegin(String libName) { native_profileBegin(libName); }

    public static void profileEnd() { native_profileEnd(); }

    public static void setLogLevel(int level) { native_setLogLevel(level); }

    @Override
    @SuppressWarnings("deprecation")
    protected void finalize() throws Throwable {
        try {
            native_finalize();
        } finally {
            super.finalize();
        }
    }

    // The natives, in the order the library registers them.
    private native void _setDataSource(String path, String[] keys, String[] values);
    private native void _setDataSourceFd(int fd);
    private native void _setDataSource(IMediaDataSource mediaDataSource);
    private native void _setVideoSurface(Surface surface);
    private native void _prepareAsync();
    private native void _start();
    private native void _stop();
    public native void seekTo(long msec);
    private native void _pause();
    public native boolean isPlaying();
    public native long getCurrentPosition();
    public native long getDuration();
    private native void _release();
    private native void _reset();
    public native void setVolume(float leftVolume, float rightVolume);
    public native int getAudioSessionId();
    private static native void native_init();
    private native void native_setup(Object weakThis);
    private native void native_finalize();
    private native void _setOption(int category, String name, String value);
    private native void _setOption(int category, String name, long value);
    private static native String _getColorFormatName(int mediaCodecColorFormat);
    private native String _getVideoCodecInfo();
    private native String _getAudioCodecInfo();
    private native Bundle _getMediaMeta();
    private native void _setLoopCount(int loopCount);
    private native int _getLoopCount();
    private native float _getPropertyFloat(int property, float defaultValue);
    private native void _setPropertyFloat(int property, float value);
    private native long _getPropertyLong(int property, long defaultValue);
    private native void _setPropertyLong(int property, long value);
    private native void _setStreamSelected(int stream, boolean select);
    private static native void native_profileBegin(String libName);
    private static native void native_profileEnd();
    private static native void native_setLogLevel(int level);
    private native void _setFrameAtTime(String imgCachePath, long startTime, long endTime, int num, int imgDefinition);
    public native int getLastFrame(byte[] frame);
    public native double getCurrentTime();
    private native void _setForceDisplay();
    private native int _setPlayCache(int value);
    public static native String _ipDetect(String hosts, int count, int intervalUs, int passes, int redetectS,
                                          int version, int mode, int port);
    public static native boolean _needIpDetect(boolean force);
    public static native int _getDetectVer();
    private native void _setStreanLatency(int latencyMs, long senderUtcMs);
    public static native String _getBestIP();
    public static native int _getIpNum();
    public static native String _getIpByIndex(int index);
    public static native void _setBestIp(String ip);
    private native void _setMute(int mute);

    private static VezArazaPlayer resolve(Object weakThiz) {
        if (!(weakThiz instanceof WeakReference))
            return null;
        Object mp = ((WeakReference<?>) weakThiz).get();
        return (mp instanceof VezArazaPlayer) ? (VezArazaPlayer) mp : null;
    }

    private static void postEventFromNative(Object weakThiz, int what, int arg1, int arg2, Object obj) {
        final VezArazaPlayer mp = resolve(weakThiz);
        if (mp == null)
            return;
        final OnEventListener l = mp.mOnEventListener;
        if (l == null)
            return;
        sEventThread.execute(() -> l.onEvent(mp, what, arg1, arg2, obj));
    }

    private static String onSelectCodec(Object weakThiz, String mimeType, int profile, int level) {
        VezArazaPlayer mp = resolve(weakThiz);
        if (mp == null)
            return null;
        OnMediaCodecSelectListener l = mp.mOnMediaCodecSelectListener;
        return l == null ? null : l.onMediaCodecSelect(mp, mimeType, profile, level);
    }

    private static boolean onNativeInvoke(Object weakThiz, int what, Bundle args) {
        VezArazaPlayer mp = resolve(weakThiz);
        if (mp == null)
            return false;
        OnNativeInvokeListener l = mp.mOnNativeInvokeListener;
        return l != null && l.onNativeInvoke(mp, what, args);
    }

    private static void onAudioDataOutput(Object weakThiz, int channels, int sampleRate, ByteBuffer data, int length) {
        VezArazaPlayer mp = resolve(weakThiz);
        if (mp == null)
            return;
        OnDataOutputListener l = mp.mOnDataOutputListener;
        if (l != null)
            l.onAudioDataOutput(mp, channels, sampleRate, data, length);
    }

    private static void onVideoDataOutput(Object weakThiz, int width, int height, int pitch, ByteBuffer data,
                                          int length) {
        VezArazaPlayer mp = resolve(weakThiz);
        if (mp == null)
            return;
        OnDataOutputListener l = mp.mOnDataOutputListener;
        if (l != null)
            l.onVideoDataOutput(mp, width, height, pitch, data, length);
    }
}
