package com.morvu.player;

import android.os.Bundle;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;

/**
 * Host class of the tests that embed a VM: every member the library binds,
 * and data-output callbacks that record what they receive (and can be made
 * to throw). The library is loaded by the test itself.
 */
public class VezArazaPlayer {
    private long mNativeMediaPlayer;
    private long mNativeMediaDataSource;
    private long mNativeAndroidIO;

    /** One delivery as the callback saw it. */
    public static final class Delivery {
        public final Object weakThiz;
        public final int a, b, c;  // channels, rate (audio); width, height, pitch (video)
        public final int length;
        public final int capacity;
        public final boolean sameBufferAsBefore;
        public final byte first, last;

        Delivery(Object weakThiz, int a, int b, int c, ByteBuffer data, int length, boolean same) {
            this.weakThiz = weakThiz;
            this.a = a;
            this.b = b;
            this.c = c;
            this.length = length;
            this.capacity = data.capacity();
            this.sameBufferAsBefore = same;
            this.first = data.get(0);
            this.last = data.get(length - 1);
        }
    }

    public static final List<Delivery> audio = new ArrayList<>();
    public static final List<Delivery> video = new ArrayList<>();
    public static volatile boolean throwFromCallbacks;
    private static ByteBuffer lastAudioBuffer, lastVideoBuffer;

    public static synchronized void clearDeliveries() {
        audio.clear();
        video.clear();
    }

    public static synchronized int audioCount() { return audio.size(); }

    public static synchronized int videoCount() { return video.size(); }

    private static native void native_init();
    private static native void native_profileBegin(String libName);
    private static native void native_profileEnd();
    private static native void native_setLogLevel(int level);

    /** Events as "what,arg1,arg2,obj" (obj "null" when none). */
    public static final List<String> events = new ArrayList<>();
    public static volatile boolean throwFromEvents;

    /** onSelectCodec answers this name (null: none), or throws. */
    public static volatile String codecName;
    public static volatile boolean throwFromSelect;

    /** onNativeInvoke records each Bundle; puts the answers, returns handled, or throws. */
    public static final List<Bundle> invoked = new ArrayList<>();
    public static final List<Integer> invokedIds = new ArrayList<>();
    public static volatile Bundle answers;
    public static volatile boolean handled;
    public static volatile boolean throwFromInvoke;

    public static synchronized int eventCount() { return events.size(); }

    public static synchronized void clearEvents() {
        events.clear();
        invoked.clear();
        invokedIds.clear();
    }

    private static void postEventFromNative(Object weakThiz, int what, int arg1, int arg2, Object obj) {
        synchronized (VezArazaPlayer.class) {
            events.add(what + "," + arg1 + "," + arg2 + "," + obj);
            VezArazaPlayer.class.notifyAll();
        }
        if (throwFromEvents)
            throw new IllegalStateException("event handler throws");
    }

    private static String onSelectCodec(Object weakThiz, String mimeType, int profile, int level) {
        if (throwFromSelect)
            throw new IllegalStateException("select throws");
        return codecName;
    }

    private static boolean onNativeInvoke(Object weakThiz, int what, Bundle args) {
        synchronized (VezArazaPlayer.class) {
            invoked.add(args);
            invokedIds.add(what);
        }
        if (throwFromInvoke)
            throw new IllegalStateException("invoke throws");
        Bundle a = answers;
        if (a != null)
            for (String k : a.keySet()) {
                if (a.getString(k) != null)
                    args.putString(k, a.getString(k));
                else
                    args.putInt(k, a.getInt(k));
            }
        return handled;
    }

    private static synchronized void onAudioDataOutput(Object weakThiz, int channels, int sampleRate, ByteBuffer data,
                                                       int length) {
        if (throwFromCallbacks)
            throw new IllegalStateException("audio callback throws");
        audio.add(new Delivery(weakThiz, channels, sampleRate, 0, data, length, data == lastAudioBuffer));
        lastAudioBuffer = data;
    }

    private static synchronized void onVideoDataOutput(Object weakThiz, int width, int height, int pitch,
                                                       ByteBuffer data, int length) {
        if (throwFromCallbacks)
            throw new IllegalStateException("video callback throws");
        video.add(new Delivery(weakThiz, width, height, pitch, data, length, data == lastVideoBuffer));
        lastVideoBuffer = data;
    }
}
