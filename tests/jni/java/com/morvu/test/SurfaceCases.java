package com.morvu.test;

import android.media.AudioTrack;
import android.view.Surface;
import com.morvu.player.VezArazaPlayer;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Playing onto a Surface (run by JvmCase through PlayCases): pictures land
 * in the Surface's native window, copied or drawn with GLES2, in step with
 * the sound.
 */
final class SurfaceCases {
    static final int RGBX_8888 = 2;
    static final int YV12 = 0x32315659;
    static final int PRODUCER_EGL = 1, PRODUCER_CPU = 2;

    static int fourcc(String s) {
        return s.charAt(0) | s.charAt(1) << 8 | s.charAt(2) << 16 | s.charAt(3) << 24;
    }

    /**
     * The sound side of a sync measurement: set up before prepare, beep
     * onsets (ms, System.nanoTime) after the player's release.
     */
    interface Audio {
        void setUp(VezArazaPlayer mp);

        List<Long> beepOnsetsMs() throws Throwable;
    }

    static Audio audio(String name) {
        switch (name) {
        case "audiotrack":
            return new Audio() {
                public void setUp(VezArazaPlayer mp) { mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "opensles", 0L); }

                public List<Long> beepOnsetsMs() {
                    List<AudioTrack> tracks = AudioTrack.tracksForHost();
                    AudioTrack t = tracks.get(tracks.size() - 1);
                    return PlayCases.beepOnsets(t, t.played());
                }
            };
        case "opensles":
            return new Audio() {
                String record;

                public void setUp(VezArazaPlayer mp) {
                    record = PlayCases.freshOpenslesRecord();
                    mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "opensles", 1L);
                }

                public List<Long> beepOnsetsMs() throws Throwable {
                    List<Long> out = new ArrayList<>();
                    for (long ns : PlayCases.openslesBeepOnsetsNs(record))
                        out.add(ns / 1000000);
                    return out;
                }
            };
        default:
            JvmCase.fail("unknown audio output " + name);
            return null;
        }
    }

    /** Mean brightness (0..255) of a posted frame, from a grid of its pixels. */
    static double brightness(Surface.Frame f, byte[] px) {
        long sum = 0, n = 0;
        for (int y = 0; y < f.height; y += 8) {
            for (int x = 0; x < f.width; x += 8) {
                if (f.format == YV12) {
                    sum += px[y * f.stride + x] & 0xff;
                } else {
                    int o = (y * f.stride + x) * 4;
                    sum += ((px[o] & 0xff) + (px[o + 1] & 0xff) + (px[o + 2] & 0xff)) / 3;
                }
                n++;
            }
        }
        return n == 0 ? 0 : (double) sum / n;
    }

    /** Times (ms) at which each white flash was posted: the first frame of each white run. */
    static List<Long> flashOnsetsMs(Surface s, int producer) {
        List<Long> out = new ArrayList<>();
        boolean white = false;
        for (int i = 0; i < s.postedCountForHost(); i++) {
            Surface.Frame f = s.postedFrameForHost(i);
            PlayCases.check(f.producer == producer, "frame " + i + " from producer " + f.producer);
            byte[] px = s.postedPixelsForHost(i);
            PlayCases.check(px != null, "pixels of frame " + i);
            boolean w = brightness(f, px) > 200;
            if (w && !white)
                out.add(f.nanos / 1000000);
            white = w;
        }
        return out;
    }

    static void checkNothingLeft(Surface... surfaces) {
        for (Surface s : surfaces)
            PlayCases.check(s.referenceCountForHost() == 1, "window references left: " + s.referenceCountForHost());
        long[] egl = Surface.eglObjectsForHost();
        PlayCases.check(egl[0] == 0 && egl[1] == 0 && egl[2] == 0,
                        "EGL objects left: surfaces " + egl[0] + " contexts " + egl[1] + " displays " + egl[2]);
    }

    /**
     * A file with a marker each second on a Surface by one overlay path:
     * posted flashes against played beeps, within 40 ms from marker `from`
     * on (the first picture is shown before the sound has come through the
     * output). The engine corrects pictures only once they are a picture's
     * duration off the sound, so what the start leaves stays for the play;
     * on a loaded machine the start can leave more: up to three plays, the
     * first within the bound passes (a fault off by more fails them all).
     */
    static void sync(String path, String overlay, String audioName, int from) throws Throwable {
        double worst = Double.MAX_VALUE;
        for (int attempt = 1; attempt <= 3 && worst > 40; attempt++)
            worst = syncOnce(path, overlay, audioName, from, attempt);
        PlayCases.check(worst <= 40, "flashes and beeps apart by " + worst + " ms");
        PlayCases.check(Surface.liveWindowsForHost() == 0, "a window is left");
        System.out.println("CASE OK surface-sync " + overlay);
    }

    static double syncOnce(String path, String overlay, String audioName, int from, int attempt) throws Throwable {
        Audio audio = audio(audioName);
        Surface s = new Surface(320, 240, RGBX_8888);
        VezArazaPlayer mp = new VezArazaPlayer();
        PlayCases.Events ev = new PlayCases.Events();
        mp.setOnEventListener(ev);
        mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "overlay-format", (long) fourcc(overlay));
        audio.setUp(mp);
        mp.setSurface(s);
        mp.setDataSource(path);
        mp.prepareAsync();
        ev.await(PlayCases.MEDIA_COMPLETED, 0, 0);
        PlayCases.check(ev.indexOf(PlayCases.MEDIA_ERROR, Integer.MIN_VALUE, 0) < 0, "no error " + ev);
        boolean copied = overlay.equals("RV32") || overlay.equals("RV16") || overlay.equals("YV12");
        List<Long> flashes = flashOnsetsMs(s, copied ? PRODUCER_CPU : PRODUCER_EGL);
        mp.release();
        List<Long> beeps = audio.beepOnsetsMs();
        checkNothingLeft(s);
        System.out.println("frames " + s.postedCountForHost() + " flashes " + flashes + " beeps " + beeps);
        s.release();
        int n = flashes.size();
        PlayCases.check(n == beeps.size() && n > from, "as many flashes as beeps, more than " + from);
        double sum = 0, worst = 0;
        for (int i = from; i < n; i++) {
            double d = Math.abs(flashes.get(i) - beeps.get(i));
            sum += d;
            worst = Math.max(worst, d);
        }
        System.out.printf("A/V sync %s/%s (play %d) from marker %d of %d: mean %.1f ms, worst %.1f ms%n", overlay,
                          audioName, attempt, from, n, sum / (n - from), worst);
        return worst;
    }

    /** getLastFrame, a Surface switch mid-play, a null Surface, release. */
    static void calls(String path) throws Throwable {
        Surface a = new Surface(320, 240, RGBX_8888), b = new Surface(320, 240, RGBX_8888);
        VezArazaPlayer mp = new VezArazaPlayer();
        PlayCases.Events ev = new PlayCases.Events();
        mp.setOnEventListener(ev);
        mp.setSurface(a);
        mp.setDataSource(path);
        mp.prepareAsync();
        long deadline = System.currentTimeMillis() + PlayCases.WAIT_MS;
        while (a.postedCountForHost() < 10 && System.currentTimeMillis() < deadline)
            Thread.sleep(5);
        PlayCases.check(a.postedCountForHost() >= 10, "pictures on the first Surface");
        mp.setSurface(b);
        long switched = System.nanoTime();
        PlayCases.check(a.referenceCountForHost() == 1, "the first window is let go: " + a.referenceCountForHost());
        int onA = a.postedCountForHost();
        ev.await(PlayCases.MEDIA_COMPLETED, 0, 0);
        PlayCases.check(a.postedCountForHost() == onA, "pictures on the first Surface after the switch");
        PlayCases.check(a.postedFrameForHost(onA - 1).nanos < switched, "last picture on A after the switch");
        int onB = b.postedCountForHost();
        PlayCases.check(onB > 10, "pictures on the second Surface: " + onB);
        PlayCases.check(onA + onB >= 50, "pictures lost in the switch: " + onA + " + " + onB);

        // The last shown picture is the last one posted (copied, same rows).
        byte[] last = new byte[320 * 240 * 4];
        int n = mp.getLastFrame(last);
        PlayCases.check(n == last.length, "getLastFrame gave " + n);
        Surface.Frame f = b.postedFrameForHost(onB - 1);
        PlayCases.check(f.width == 320 && f.height == 240 && f.stride == 320, "last frame geometry");
        PlayCases.check(java.util.Arrays.equals(last, b.postedPixelsForHost(onB - 1)), "getLastFrame differs from the posted frame");

        mp.setSurface(null);
        PlayCases.check(b.referenceCountForHost() == 1, "a null Surface lets the window go");
        mp.release();
        checkNothingLeft(a, b);
        a.release();
        b.release();
        PlayCases.check(Surface.liveWindowsForHost() == 0, "a window is left");
        System.out.println("CASE OK surface-calls");
    }

    /** "multiplay": pictures go to onVideoDataOutput, not to the Surface. */
    static void multiplay(String path) throws Throwable {
        Surface s = new Surface(320, 240, RGBX_8888);
        VezArazaPlayer mp = new VezArazaPlayer();
        PlayCases.Events ev = new PlayCases.Events();
        mp.setOnEventListener(ev);
        AtomicInteger pictures = new AtomicInteger();
        AtomicLong geometry = new AtomicLong();
        mp.setOnDataOutputListener(new VezArazaPlayer.OnDataOutputListener() {
            public void onAudioDataOutput(VezArazaPlayer p, int channels, int rate, java.nio.ByteBuffer d, int len) {}

            public void onVideoDataOutput(VezArazaPlayer p, int w, int h, int pitch, java.nio.ByteBuffer d, int len) {
                pictures.incrementAndGet();
                geometry.set(((long) w << 48) | ((long) h << 32) | ((long) pitch << 16) | (len == pitch * h ? 1 : 0));
            }
        });
        mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "multiplay", 1L);
        mp.setSurface(s);
        mp.setDataSource(path);
        mp.prepareAsync();
        ev.await(PlayCases.MEDIA_COMPLETED, 0, 0);
        mp.release();
        long g = geometry.get();
        System.out.println("multiplay pictures " + pictures.get() + " posted " + s.postedCountForHost());
        PlayCases.check(pictures.get() >= 50, "pictures to onVideoDataOutput: " + pictures.get());
        PlayCases.check((g >>> 48) == 320 && ((g >>> 32) & 0xffff) == 240 && ((g >>> 16) & 0xffff) == 1280 && (g & 1) == 1,
                        "picture geometry " + Long.toHexString(g));
        PlayCases.check(s.postedCountForHost() == 0, "pictures on the Surface with multiplay");
        checkNothingLeft(s);
        s.release();
        System.out.println("CASE OK surface-multiplay");
    }

    static void run(String name, String[] args) throws Throwable {
        switch (name) {
        case "surface-sync":
            sync(args[1], args[2], args[3], args.length > 4 ? Integer.parseInt(args[4]) : 1);
            break;
        case "surface-calls":
            calls(args[1]);
            break;
        case "surface-multiplay":
            multiplay(args[1]);
            break;
        default:
            CodecCases.run(name, args);
        }
    }
}
