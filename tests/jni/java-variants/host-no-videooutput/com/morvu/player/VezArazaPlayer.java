package com.morvu.player;

import android.os.Bundle;
import java.nio.ByteBuffer;

/** Test variant: a host class without onVideoDataOutput. */
public class VezArazaPlayer {
    static {
        System.loadLibrary("morvuPlayer");
    }

    private long mNativeMediaPlayer;
    private long mNativeMediaDataSource;
    private long mNativeAndroidIO;

    private static native void native_init();
    private static native void native_profileBegin(String libName);
    private static native void native_profileEnd();
    private static native void native_setLogLevel(int level);

    private static void postEventFromNative(Object weakThiz, int what, int arg1, int arg2, Object obj) {}

    private static String onSelectCodec(Object weakThiz, String mimeType, int profile, int level) { return null; }

    private static boolean onNativeInvoke(Object weakThiz, int what, Bundle args) { return false; }

    private static void onAudioDataOutput(Object weakThiz, int channels, int sampleRate, ByteBuffer data, int length) {}
}
