package com.morvu.player;

import android.os.Bundle;
import java.nio.ByteBuffer;

/** Test variant: a host class that lacks native_profileEnd, one of the registered natives. */
public class VezArazaPlayer {
    static {
        System.loadLibrary("morvuPlayer");
        native_init();
    }

    private long mNativeMediaPlayer;
    private long mNativeMediaDataSource;
    private long mNativeAndroidIO;

    public static void profileBegin(String libName) { native_profileBegin(libName); }

    public static void setLogLevel(int level) { native_setLogLevel(level); }

    private static native void native_init();
    private static native void native_profileBegin(String libName);
    private static native void native_setLogLevel(int level);

    private static void postEventFromNative(Object weakThiz, int what, int arg1, int arg2, Object obj) {}

    private static String onSelectCodec(Object weakThiz, String mimeType, int profile, int level) { return null; }

    private static boolean onNativeInvoke(Object weakThiz, int what, Bundle args) { return false; }

    private static void onAudioDataOutput(Object weakThiz, int channels, int sampleRate, ByteBuffer data, int length) {}

    private static void onVideoDataOutput(Object weakThiz, int width, int height, int pitch, ByteBuffer data,
                                          int length) {}
}
