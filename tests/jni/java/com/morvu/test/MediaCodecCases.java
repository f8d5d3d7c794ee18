package com.morvu.test;

import android.media.MediaCodecList;
import android.view.Surface;
import com.morvu.platform.MediaCodecControl;
import com.morvu.player.VezArazaPlayer;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Hardware decoding through the MediaCodec stand-in onto a Surface (run by
 * JvmCase through PlayCases; names begin "mc-"). Each prints
 * "CASE OK <name> ..." or fails the VM.
 */
final class MediaCodecCases {
    static final int PLAYER = VezArazaPlayer.OPT_CATEGORY_PLAYER;
    static final int VIDEO_DECODER_PROPERTY = 20003; // 1 avcodec, 2 MediaCodec
    static final int MEDIA_INFO_VIDEO_ROTATION_CHANGED = 10001;

    /** One player on a Surface of its own, with the host's codec choice counted. */
    static final class Play {
        final Surface surface = new Surface(320, 240, SurfaceCases.RGBX_8888);
        final VezArazaPlayer mp = new VezArazaPlayer();
        final PlayCases.Events ev = new PlayCases.Events();
        final AtomicInteger selects = new AtomicInteger();
        volatile String selectedMime;

        /** codecName null: the stand-in's first decoder for the MIME type. */
        Play(String codecName) {
            mp.setOnEventListener(ev);
            mp.setOnMediaCodecSelectListener((p, mime, profile, level) -> {
                selects.incrementAndGet();
                selectedMime = mime;
                if (codecName != null)
                    return codecName;
                List<String> names = MediaCodecList.codecNamesFor(mime);
                return names.isEmpty() ? null : names.get(0);
            });
            mp.setSurface(surface);
        }

        Play option(String name, long value) {
            mp.setOption(PLAYER, name, value);
            return this;
        }

        Play option(String name, String value) {
            mp.setOption(PLAYER, name, value);
            return this;
        }

        Play start(String path) {
            mp.setDataSource(path);
            mp.prepareAsync();
            return this;
        }

        void completed() throws InterruptedException {
            ev.await(PlayCases.MEDIA_COMPLETED, 0, 0);
            PlayCases.check(ev.indexOf(PlayCases.MEDIA_ERROR, Integer.MIN_VALUE, 0) < 0, "no error " + ev);
        }

        /** Waits until n pictures reached the window. */
        void pictures(int n) throws InterruptedException {
            long deadline = System.currentTimeMillis() + PlayCases.WAIT_MS;
            while (surface.postedCountForHost() < n && System.currentTimeMillis() < deadline)
                Thread.sleep(5);
            PlayCases.check(surface.postedCountForHost() >= n,
                            "pictures on the window: " + surface.postedCountForHost() + " of " + n);
        }

        boolean hardware() {
            String info = mp.getVideoCodecInfo();
            boolean hw = info != null && info.contains("MediaCodec");
            PlayCases.check(hw == (mp.getPropertyLong(VIDEO_DECODER_PROPERTY, 0) == 2), "decoder kind and info " + info);
            return hw;
        }

        /** Releases the player (within the bound), then checks that nothing is left. */
        long release(Surface... others) {
            long t0 = System.nanoTime();
            mp.release();
            long ms = (System.nanoTime() - t0) / 1000000;
            SurfaceCases.checkNothingLeft(surface);
            SurfaceCases.checkNothingLeft(others);
            surface.release();
            for (Surface o : others)
                o.release();
            PlayCases.check(Surface.liveWindowsForHost() == 0, "a window is left");
            return ms;
        }
    }

    static void checkCodecsReleased() {
        int configured = MediaCodecControl.count("configure");
        int released = MediaCodecControl.count("release");
        PlayCases.check(released >= configured && released > 0,
                        "codecs released: " + released + " of " + configured + " configured");
    }

    /**
     * Plays to the end in hardware: threaded, "mediacodec-sync", two rounds
     * (the codec is flushed once, at the restart), or on the
     * "OMX.TI.DUCATI1." decoder (one output buffer held for the reorder)
     * that hands pictures out in decoding order. The codec is given no end
     * of stream: the pictures it still holds at the end are not shown.
     */
    static void play(String path, String variant) throws Throwable {
        MediaCodecControl.reset();
        boolean ducati = variant.equals("ducati");
        MediaCodecControl.decodeOrderOutput = ducati;
        Play p = new Play(ducati ? "OMX.TI.DUCATI1.VIDEO.DECODER" : null).option("mediacodec", 1L)
                     .option("mediacodec-sync", variant.equals("sync") ? 1L : 0L);
        boolean loop = variant.equals("loop");
        if (loop)
            p.mp.setLoopCount(2);
        p.start(path);
        p.completed();
        PlayCases.check(p.hardware(), "decoded in hardware: " + p.mp.getVideoCodecInfo());
        PlayCases.check(p.selects.get() == 1 && "video/avc".equals(p.selectedMime), "codec chosen once for video/avc");
        int posted = p.surface.postedCountForHost();
        long releaseMs = p.release();
        PlayCases.check(releaseMs < 3000, "release took " + releaseMs + " ms");
        int rendered = MediaCodecControl.count("render"), unrendered = MediaCodecControl.count("unrendered");
        System.out.println("pictures posted " + posted + " rendered " + rendered + " unrendered " + unrendered);
        PlayCases.check(posted == rendered, "every rendered picture reached the window");
        PlayCases.check(posted >= (loop ? 120 : 60), "pictures at the end: " + posted);
        PlayCases.check(MediaCodecControl.count("refused") == 0, "stale indices handed to the codec");
        PlayCases.check(MediaCodecControl.count("flush") == (loop ? 1 : 0), "flushes: " + MediaCodecControl.count("flush"));
        checkCodecsReleased();
        System.out.println("CASE OK mc-play posted=" + posted);
    }

    /**
     * A seek 1 s into the play: the codec is flushed once (never before it),
     * no picture from before the seek target is drawn after the flush, and
     * no index of the old generation reaches the codec.
     */
    static void seek(String path) throws Throwable {
        MediaCodecControl.reset();
        Play p = new Play(null).option("mediacodec", 1L).start(path);
        p.pictures(10);
        PlayCases.check(MediaCodecControl.count("flush") == 0, "a flush before the seek");
        int before = p.surface.postedCountForHost();
        p.mp.seekTo(2000);
        p.ev.await(PlayCases.MEDIA_SEEK_COMPLETE, 0, 0);
        p.completed();
        int after = p.surface.postedCountForHost() - before;
        p.release();
        PlayCases.check(MediaCodecControl.count("flush") == 1, "flushes: " + MediaCodecControl.count("flush"));
        int drawnAfter = 0;
        for (long[] r : MediaCodecControl.releases()) {
            if (r[2] >= 1 && r[1] == 1) {
                drawnAfter++;
                PlayCases.check(r[0] >= 1900000, "a picture of " + r[0] + " us drawn after the seek to 2 s");
            }
        }
        PlayCases.check(drawnAfter >= 10 && after >= 10, "pictures after the seek: " + drawnAfter + "/" + after);
        PlayCases.check(MediaCodecControl.count("refused") == 0, "stale indices handed to the codec");
        checkCodecsReleased();
        System.out.println("CASE OK mc-seek drawn-after=" + drawnAfter);
    }

    /**
     * A codec call that throws. configure and start fail the node's creation:
     * the player decodes in software. Later calls, made to throw once
     * pictures come, stop the feeding or lose pictures; the player stops
     * promptly and leaves nothing behind.
     */
    static void throwing(String path, String call) throws Throwable {
        MediaCodecControl.reset();
        boolean atCreation = call.equals("configure") || call.equals("start");
        if (atCreation)
            MediaCodecControl.setThrowing(call, true);
        Play p = new Play(null).option("mediacodec", 1L).start(path);
        String outcome;
        if (atCreation) {
            p.completed();
            PlayCases.check(!p.hardware(), "decoded in hardware although " + call + " throws");
            PlayCases.check(p.surface.postedCountForHost() >= 60, "software pictures: " + p.surface.postedCountForHost());
            outcome = "software";
        } else {
            p.pictures(5);
            PlayCases.check(p.hardware(), "decoded in hardware");
            MediaCodecControl.setThrowing(call, true);
            int at = p.surface.postedCountForHost();
            if (call.equals("flush"))
                p.mp.seekTo(2000);
            Thread.sleep(1500);
            int more = p.surface.postedCountForHost() - at;
            outcome = "pictures-after=" + more;
        }
        long releaseMs = p.release();
        MediaCodecControl.setThrowing(call, false);
        PlayCases.check(releaseMs < 5000, "release took " + releaseMs + " ms");
        checkCodecsReleased();
        System.out.println("CASE OK mc-throw " + call + " " + outcome + " release-ms=" + releaseMs);
    }

    /** The codec gate and the node-creation choice: these play in software. */
    static void software(String path, String option) throws Throwable {
        MediaCodecControl.reset();
        Play p = new Play(null).option(option, 1L).start(path);
        p.completed();
        PlayCases.check(!p.hardware(), "decoded in hardware: " + p.mp.getVideoCodecInfo());
        PlayCases.check(p.selects.get() == 0, "a codec was chosen");
        PlayCases.check(MediaCodecControl.count("configure") == 0, "a codec was configured");
        int posted = p.surface.postedCountForHost();
        PlayCases.check(posted >= 40, "software pictures: " + posted);
        p.release();
        System.out.println("CASE OK mc-software " + option);
    }

    /**
     * The early node: made by "mediacodec-default-name" before the stream is
     * probed, configured when the stream opens. A "video-mime-type" that is
     * not the stream's, or a name too long for the codec name, falls back to
     * the ordinary choice (the host is asked).
     */
    static void early(String path, String variant) throws Throwable {
        MediaCodecControl.reset();
        String mime = variant.equals("mismatch") ? "video/hevc" : "video/avc";
        StringBuilder name = new StringBuilder("OMX.morvu.avc.decoder");
        if (variant.equals("long")) {
            while (name.length() < 128)
                name.append('x');
        }
        Play p = new Play(null).option("mediacodec", 1L).option("async-init-decoder", 1L)
                     .option("video-mime-type", mime).option("mediacodec-default-name", name.toString()).start(path);
        p.completed();
        PlayCases.check(p.hardware(), "decoded in hardware: " + p.mp.getVideoCodecInfo());
        int expectSelects = variant.equals("match") ? 0 : 1;
        PlayCases.check(p.selects.get() == expectSelects, "host asked " + p.selects.get() + " times");
        int posted = p.surface.postedCountForHost();
        PlayCases.check(posted >= 60, "pictures: " + posted);
        p.release();
        PlayCases.check(MediaCodecControl.count("refused") == 0, "stale indices handed to the codec");
        checkCodecsReleased();
        System.out.println("CASE OK mc-early " + variant);
    }

    /** "mediacodec-auto-rotate" on a 90 degree stream: turned in the codec from API 21 on. */
    static void rotate(String path, int notified, int width, int height) throws Throwable {
        MediaCodecControl.reset();
        Play p = new Play(null).option("mediacodec", 1L).option("mediacodec-auto-rotate", 1L).start(path);
        p.completed();
        PlayCases.check(p.hardware(), "decoded in hardware");
        int r = p.ev.indexOf(PlayCases.MEDIA_INFO, MEDIA_INFO_VIDEO_ROTATION_CHANGED, 0);
        PlayCases.check(r >= 0 && p.ev.get(r)[2] == notified, "rotation event " + p.ev);
        // The stream's size comes first, then the decoded pictures' size.
        int s = -1;
        for (int i; (i = p.ev.indexOf(PlayCases.MEDIA_SET_VIDEO_SIZE, Integer.MIN_VALUE, s + 1)) >= 0;)
            s = i;
        PlayCases.check(s >= 0 && p.ev.get(s)[1] == width && p.ev.get(s)[2] == height, "picture size " + p.ev);
        p.release();
        System.out.println("CASE OK mc-rotate " + notified + " " + width + "x" + height);
    }

    /**
     * The Surface taken away and given back (A to B to A, A to null to A)
     * while the codec draws into A, in a play of two rounds. The whole file
     * is fed before the switch, so the feeder looks at the Surface when the
     * second round starts: it finds A again and keeps its codec, which must
     * be the video output's codec again, or no shown buffer goes back to it
     * and the pictures stop. A Surface that stays away ("gone") gives a
     * dummy codec whose fake frames carry the play to its end.
     */
    static void surfaceBack(String path, String via) throws Throwable {
        MediaCodecControl.reset();
        Play p = new Play(null).option("mediacodec", 1L).start(path);
        p.mp.setLoopCount(2);
        Surface b = new Surface(320, 240, SurfaceCases.RGBX_8888);
        p.pictures(5);
        p.mp.setSurface(via.equals("other") ? b : null);
        boolean back = !via.equals("gone");
        if (back)
            p.mp.setSurface(p.surface);
        int atSwitch = p.surface.postedCountForHost();
        p.completed();
        int after = p.surface.postedCountForHost() - atSwitch;
        // Without a Surface the codec is a dummy: the play ends on fake frames.
        PlayCases.check(back ? after >= 50 : after == 0, "pictures after the Surface change: " + after);
        p.release(b);
        PlayCases.check(MediaCodecControl.count("refused") == 0, "stale indices handed to the codec");
        checkCodecsReleased();
        System.out.println("CASE OK mc-surface-back " + via + " after=" + after);
    }

    /**
     * Two players: while the first creates its MediaCodec node (the host is
     * asked for the codec inside that creation), a second one opens its
     * video stream and decodes in software; the first then plays in hardware.
     */
    static void twoPlayers(String path) throws Throwable {
        MediaCodecControl.reset();
        final Play[] second = new Play[1];
        final String[] secondInfo = new String[1];
        Play first = new Play(null).option("mediacodec", 1L);
        first.mp.setOnMediaCodecSelectListener((mp, mime, profile, level) -> {
            try {
                second[0] = new Play(null).option("mediacodec", 1L).start(path);
                second[0].ev.await(PlayCases.MEDIA_PREPARED, 0, 0);
                secondInfo[0] = second[0].mp.getVideoCodecInfo();
            } catch (InterruptedException e) {
                JvmCase.fail("interrupted");
            }
            return MediaCodecList.codecNamesFor(mime).get(0);
        });
        first.start(path);
        first.completed();
        PlayCases.check(first.hardware(), "the first player in hardware: " + first.mp.getVideoCodecInfo());
        PlayCases.check(second[0] != null && secondInfo[0] != null && !secondInfo[0].contains("MediaCodec"),
                        "the second player during the first one's creation: " + secondInfo[0]);
        PlayCases.check(second[0].selects.get() == 0, "the second player asked for a codec");
        second[0].completed();
        PlayCases.check(!second[0].hardware(), "the second player in hardware");
        PlayCases.check(first.surface.postedCountForHost() >= 60 && second[0].surface.postedCountForHost() >= 60,
                        "pictures: " + first.surface.postedCountForHost() + " and " + second[0].surface.postedCountForHost());
        second[0].mp.release();
        first.release(second[0].surface);
        checkCodecsReleased();
        System.out.println("CASE OK mc-two-players");
    }

    static void run(String name, String[] args) throws Throwable {
        switch (name) {
        case "mc-play":
            play(args[1], args.length > 2 ? args[2] : "threads");
            break;
        case "mc-seek":
            seek(args[1]);
            break;
        case "mc-throw":
            throwing(args[1], args[2]);
            break;
        case "mc-software":
            software(args[1], args[2]);
            break;
        case "mc-early":
            early(args[1], args[2]);
            break;
        case "mc-surface-back":
            surfaceBack(args[1], args[2]);
            break;
        case "mc-two-players":
            twoPlayers(args[1]);
            break;
        case "mc-rotate":
            rotate(args[1], Integer.parseInt(args[2]), Integer.parseInt(args[3]), Integer.parseInt(args[4]));
            break;
        default:
            JvmCase.fail("unknown play case " + name);
        }
    }
}
