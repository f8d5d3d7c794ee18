package com.morvu.test;

import android.media.AudioTrack;
import android.media.MediaCodecList;
import android.view.Surface;
import com.morvu.platform.MediaCodecControl;
import com.morvu.player.VezArazaPlayer;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeSet;
import java.util.zip.CRC32;

/**
 * Hardware decoding through the MediaCodec stand-in, seen where the user
 * sees it: the pictures posted to the Surface's window. Each run records
 * the posted pictures with a CRC of their pixels (taken after the play,
 * from the window's record), labelled with the presentation time the
 * stand-in drew or handed out; a run of the software decoder on the same
 * file and the same window format is the reference.
 *
 * Both paths end in the same RGBX window: the software node's RV32 overlay
 * converts I420 to RGB with libyuv (I420ToABGR), the stand-in's Surface
 * drawing does the same with the same routine, and the buffer overlay
 * converts the codec's NV12 or I420 buffer with libyuv's matching routine,
 * so equal decoded pictures give equal bytes.
 */
final class CodecCases {
    static final int W = 320, H = 240;

    /** One posted picture: its label (µs, -1 when unknown) and the CRC of its visible pixels. */
    static final class Shot {
        final long ptsUs;
        final long crc;

        Shot(long ptsUs, long crc) {
            this.ptsUs = ptsUs;
            this.crc = crc;
        }
    }

    static long crcOf(Surface.Frame f, byte[] px) {
        int bpp = 4;
        CRC32 crc = new CRC32();
        for (int y = 0; y < f.height; y++)
            crc.update(px, y * f.stride * bpp, f.width * bpp);
        return crc.getValue();
    }

    /** The window's pictures from one producer, labelled by `times` in order (when given). */
    static List<Shot> shots(Surface s, int producer, List<Long> times) {
        List<Shot> out = new ArrayList<>();
        for (int i = 0; i < s.postedCountForHost(); i++) {
            Surface.Frame f = s.postedFrameForHost(i);
            if (f.producer != producer)
                continue;
            byte[] px = s.postedPixelsForHost(i);
            PlayCases.check(px != null, "pixels of frame " + i + " are no longer kept");
            PlayCases.check(f.width == W && f.height == H, "frame " + i + " is " + f.width + "x" + f.height);
            int k = out.size();
            out.add(new Shot(times != null && k < times.size() ? times.get(k) : -1, crcOf(f, px)));
        }
        return out;
    }

    /**
     * How many threads of this process bear each name now. Linux keeps 15
     * characters; a longer name fails to set, and such a thread keeps the
     * name of the thread that made it ("amediacodec_input_thread" is then a
     * second "ff_video_dec").
     */
    static Map<String, Integer> threadNames() {
        Map<String, Integer> names = new java.util.TreeMap<>();
        File[] tasks = new File("/proc/self/task").listFiles();
        for (File t : tasks == null ? new File[0] : tasks) {
            try {
                String n = new String(Files.readAllBytes(new File(t, "comm").toPath()), StandardCharsets.UTF_8).trim();
                names.merge(n, 1, Integer::sum);
            } catch (Exception gone) {
            }
        }
        return names;
    }

    /** Most threads seen at once under each name. */
    static void addThreads(Map<String, Integer> most, Map<String, Integer> now) {
        for (Map.Entry<String, Integer> e : now.entrySet())
            most.merge(e.getKey(), e.getValue(), Math::max);
    }

    static String firstCodecFor(String mime) {
        List<String> names = MediaCodecList.codecNamesFor(mime);
        return names.isEmpty() ? null : names.get(Math.min(codecIndex, names.size() - 1));
    }

    static VezArazaPlayer player(Map<String, Long> options, PlayCases.Events ev) {
        VezArazaPlayer mp = new VezArazaPlayer();
        mp.setOnEventListener(ev);
        mp.setOnMediaCodecSelectListener((p, mime, profile, level) -> firstCodecFor(mime));
        mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "overlay-format", (long) SurfaceCases.fourcc("RV32"));
        for (Map.Entry<String, Long> o : options.entrySet())
            mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, o.getKey(), o.getValue());
        return mp;
    }

    /** What one play to its end left. */
    static final class Run {
        List<Shot> shots;
        Map<String, Integer> threads = new java.util.TreeMap<>();
        int completions;
        int configures;
        int handedOut;  // buffer mode: output buffers the codec filled
        String codecInfo;
    }

    /**
     * Plays the file once to its end onto a fresh window; `mode` is
     * "software" (the reference), "surface" (the codec draws) or "buffer"
     * (the codec's buffers are converted by the output).
     */
    static Run playOnce(String path, String mode, Map<String, Long> options, Map<String, Long> knobs)
        throws Throwable {
        MediaCodecControl.reset();
        applyKnobs(knobs);
        Surface s = new Surface(W, H, SurfaceCases.RGBX_8888);
        PlayCases.Events ev = new PlayCases.Events();
        VezArazaPlayer mp = player(options, ev);
        mp.setSurface(s);
        mp.setDataSource(path);
        mp.prepareAsync();
        Run run = new Run();
        long deadline = System.currentTimeMillis() + PlayCases.WAIT_MS;
        for (;;) {
            addThreads(run.threads, threadNames());
            synchronized (ev) {
                if (ev.indexOf(PlayCases.MEDIA_COMPLETED, 0, 0) >= 0)
                    break;
                PlayCases.check(ev.indexOf(PlayCases.MEDIA_ERROR, Integer.MIN_VALUE, 0) < 0, "error " + ev);
                PlayCases.check(System.currentTimeMillis() < deadline, "no completion " + ev);
                ev.wait(20);
            }
        }
        // One completion for the pass: nothing more comes in a while.
        Thread.sleep(500);
        synchronized (ev) {
            for (int[] e : ev.list)
                if (e[0] == PlayCases.MEDIA_COMPLETED)
                    run.completions++;
        }
        run.codecInfo = mp.getVideoCodecInfo();
        mp.release();
        run.configures = MediaCodecControl.count("configure");
        switch (mode) {
        case "software":
        case "fallback":
            run.shots = shots(s, SurfaceCases.PRODUCER_CPU, null);
            break;
        case "surface":
            run.shots = shots(s, PRODUCER_MEDIA, MediaCodecControl.renderedTimesUs());
            PlayCases.check(run.shots.size() == MediaCodecControl.renderedTimesUs().size(),
                            "drawn " + MediaCodecControl.renderedTimesUs().size() + " posted " + run.shots.size());
            break;
        case "buffer":
        case "buffer-unchecked":
        case "buffer-none":
            // Handed out in decoding order when the codec does so: no labels.
            run.shots = shots(s, SurfaceCases.PRODUCER_CPU, null);
            run.handedOut = MediaCodecControl.outputTimesUs().size();
            break;
        default:
            JvmCase.fail("unknown mode " + mode);
        }
        SurfaceCases.checkNothingLeft(s);
        s.release();
        return run;
    }

    static final int PRODUCER_MEDIA = 3;

    /**
     * The pictures of `run` against the reference, per presentation time:
     * the reference's pictures all differ (the test source changes every
     * frame), so a CRC names its place in the stream. Every picture of the
     * run must be one of the reference's, in rising order (a picture shown
     * at the wrong time, twice, or with other pixels fails), and at most
     * `missing` of the reference's are absent (a codec that is sent no end
     * of stream keeps the pictures it still holds).
     */
    static void compare(String what, Run ref, Run run, int missing) {
        Map<Long, Integer> place = new java.util.HashMap<>();
        for (int i = 0; i < ref.shots.size(); i++)
            PlayCases.check(place.put(ref.shots.get(i).crc, i) == null, "reference pictures " + i + " repeat");
        int last = -1, gaps = 0;
        String bad = null;
        List<Shot> b = run.shots;
        for (int i = 0; i < b.size() && bad == null; i++) {
            Integer at = place.get(b.get(i).crc);
            if (at == null)
                bad = "picture " + i + " (pts " + b.get(i).ptsUs + " us) is none of the reference's";
            else if (at <= last)
                bad = "picture " + i + " is the reference's " + at + ", after its " + last;
            else {
                gaps += at - last - 1;
                last = at;
            }
        }
        for (int i = 1; i < b.size(); i++)
            PlayCases.check(b.get(i).ptsUs < 0 || b.get(i).ptsUs > b.get(i - 1).ptsUs,
                            what + ": picture " + i + " at " + b.get(i).ptsUs + " after " + b.get(i - 1).ptsUs);
        System.out.println(what + ": reference pictures " + ref.shots.size() + ", pictures " + b.size()
                           + " equal to the reference's at their place, " + gaps + " skipped, "
                           + (ref.shots.size() - 1 - last) + " at the end missing"
                           + (run.handedOut > 0 ? ", buffers filled " + run.handedOut : "") + ", codec " + run.codecInfo
                           + ", completions " + run.completions);
        PlayCases.check(bad == null, what + ": " + bad);
        PlayCases.check(ref.shots.size() - b.size() <= missing, what + ": " + b.size() + " pictures against "
                                                                    + ref.shots.size());
        PlayCases.check(run.completions == 1, what + ": completions " + run.completions);
    }

    static Map<String, Long> options(String[] args, int from) {
        Map<String, Long> o = new LinkedHashMap<>();
        for (int i = from; i + 1 < args.length; i += 2)
            o.put(args[i], Long.parseLong(args[i + 1]));
        return o;
    }

    /** Whether the input thread ran beside "ff_video_dec" (under its own name or the inherited one). */
    static boolean hadInputThread(Map<String, Integer> threads) {
        return threads.containsKey("amediacodec_inp") || threads.getOrDefault("ff_video_dec", 0) > 1;
    }

    /** Splits "stand-in-*" knobs of the MediaCodec stand-in off the player options. */
    static Map<String, Long> knobsOf(Map<String, Long> options) {
        Map<String, Long> knobs = new LinkedHashMap<>();
        options.entrySet().removeIf(o -> {
            if (!o.getKey().startsWith("stand-in-"))
                return false;
            knobs.put(o.getKey(), o.getValue());
            return true;
        });
        return knobs;
    }

    /** Which of the stand-in's codecs for the MIME type the host picks (1: the "OMX.TI.DUCATI1." one). */
    static int codecIndex;

    static void applyKnobs(Map<String, Long> knobs) {
        codecIndex = 0;
        for (Map.Entry<String, Long> k : knobs.entrySet()) {
            int v = k.getValue().intValue();
            switch (k.getKey()) {
            case "stand-in-color-format": MediaCodecControl.colorFormat = v; break;
            case "stand-in-stride": MediaCodecControl.stride = v; break;
            case "stand-in-slice-height": MediaCodecControl.sliceHeight = v; break;
            case "stand-in-reported-slice-height": MediaCodecControl.reportedSliceHeight = v; break;
            case "stand-in-decode-order": MediaCodecControl.decodeOrderOutput = v != 0; break;
            case "stand-in-codec": codecIndex = v; break;
            default: JvmCase.fail("unknown stand-in knob " + k.getKey());
            }
        }
    }

    /**
     * codec-pictures PATH MODE MISSING [option value]...: the file on the
     * software node, then in MODE with the player options (and knobs of the
     * stand-in named "stand-in-*"); pictures compared, threads checked.
     */
    static void pictures(String path, String mode, int missing, Map<String, Long> options) throws Throwable {
        Map<String, Long> knobs = knobsOf(options);
        Run ref = playOnce(path, "software", new LinkedHashMap<>(), knobs);
        PlayCases.check(ref.completions == 1, "reference completions " + ref.completions);
        PlayCases.check(!hadInputThread(ref.threads), "an input thread in software: " + ref.threads);
        Run run = playOnce(path, mode, options, knobs);
        String label = mode + " " + options + " " + knobs;
        switch (mode) {
        case "buffer-unchecked":
            // Pictures of a layout the node does not know: shown, whatever they look like.
            System.out.println(label + ": pictures " + run.shots.size() + " of " + ref.shots.size()
                               + ", completions " + run.completions);
            PlayCases.check(run.shots.size() > 0 && run.completions == 1, label + ": no pictures or no completion");
            break;
        case "buffer-none":
            // Buffers that cannot hold their planes: no picture, the play goes on to its end.
            System.out.println(label + ": pictures " + run.shots.size() + ", unrendered "
                               + MediaCodecControl.count("unrendered") + ", completions " + run.completions);
            PlayCases.check(run.shots.isEmpty(), label + ": pictures " + run.shots.size());
            PlayCases.check(MediaCodecControl.count("unrendered") >= ref.shots.size() - missing,
                            label + ": buffers given back " + MediaCodecControl.count("unrendered"));
            PlayCases.check(run.completions == 1, label + ": completions " + run.completions);
            break;
        default:
            compare(label, ref, run, missing);
        }
        if (mode.equals("fallback")) {
            PlayCases.check(run.codecInfo != null && !run.codecInfo.startsWith("MediaCodec"),
                            "codec info " + run.codecInfo);
            PlayCases.check(run.configures == 0, "configures " + run.configures);
        } else if (!mode.equals("software")) {
            PlayCases.check(run.codecInfo != null && run.codecInfo.startsWith("MediaCodec"),
                            "codec info " + run.codecInfo);
            PlayCases.check(run.configures == 1, "configures " + run.configures);
            // The buffer node always feeds on its own thread.
            boolean sync = options.getOrDefault("mediacodec-sync", 0L) != 0 && !mode.startsWith("buffer");
            boolean input = hadInputThread(run.threads);
            PlayCases.check(run.threads.containsKey("ff_video_dec"), "no ff_video_dec in " + run.threads);
            PlayCases.check(input != sync, (sync ? "an" : "no") + " input thread in " + run.threads);
        }
        System.out.println("CASE OK codec-pictures " + mode);
    }

    /** Waits until the window holds at least n pictures. */
    static void awaitPosted(Surface s, int n, String what) throws InterruptedException {
        long deadline = System.currentTimeMillis() + PlayCases.WAIT_MS;
        while (s.postedCountForHost() < n && System.currentTimeMillis() < deadline)
            Thread.sleep(5);
        PlayCases.check(s.postedCountForHost() >= n, what + ": " + s.postedCountForHost() + " pictures, not " + n);
    }

    static void awaitHeldInput() throws InterruptedException {
        long deadline = System.currentTimeMillis() + PlayCases.WAIT_MS;
        while (MediaCodecControl.inputHeldCount() == 0 && System.currentTimeMillis() < deadline)
            Thread.sleep(2);
        PlayCases.check(MediaCodecControl.inputHeldCount() > 0, "the feeding side never asked for an input buffer");
    }

    /** Surface changes under the surface node, looping the file so it never ends. */
    static void surfaces(String path) throws Throwable {
        MediaCodecControl.reset();
        Surface a = new Surface(W, H, SurfaceCases.RGBX_8888), b = new Surface(W, H, SurfaceCases.RGBX_8888);
        Surface c = new Surface(W, H, SurfaceCases.RGBX_8888);
        for (Surface s : new Surface[] {a, b, c})
            s.setKeepPixelsForHost(0);
        PlayCases.Events ev = new PlayCases.Events();
        Map<String, Long> o = new LinkedHashMap<>();
        o.put("mediacodec", 1L);
        VezArazaPlayer mp = player(o, ev);
        mp.setLoopCount(0);
        mp.setSurface(a);
        mp.setDataSource(path);
        mp.prepareAsync();
        awaitPosted(a, 10, "A at the start");
        PlayCases.check(MediaCodecControl.count("configure") == 1, "configures " + MediaCodecControl.count("configure"));

        // A -> B: one rebuild, the pictures move to B.
        mp.setSurface(b);
        awaitPosted(b, 10, "B after A -> B");
        int onA = a.postedCountForHost();
        PlayCases.check(MediaCodecControl.count("configure") == 2, "A -> B configures " + MediaCodecControl.count("configure"));
        Thread.sleep(300);
        PlayCases.check(a.postedCountForHost() == onA, "pictures on A after A -> B");
        System.out.println("A -> B: A " + onA + ", B " + b.postedCountForHost() + ", configures 2");

        // B -> A -> B and B -> null -> B while the feeding side waits for an
        // input buffer: it finds its own Surface again, rebuilds nothing, and
        // the pictures go on in B.
        for (Surface between : new Surface[] {a, null}) {
            int configures = MediaCodecControl.count("configure");
            MediaCodecControl.holdInput(true);
            awaitHeldInput();
            mp.setSurface(between);
            mp.setSurface(b);
            int onB = b.postedCountForHost(), onBetween = between == null ? 0 : between.postedCountForHost();
            MediaCodecControl.holdInput(false);
            awaitPosted(b, onB + 30, "B after B -> " + (between == null ? "null" : "A") + " -> B");
            PlayCases.check(MediaCodecControl.count("configure") == configures,
                            "a rebuild for the same Surface: configures " + MediaCodecControl.count("configure"));
            PlayCases.check(between == null || between.postedCountForHost() == onBetween, "pictures on A");
            System.out.println("B -> " + (between == null ? "null" : "A") + " -> B: decoding goes on, B "
                               + b.postedCountForHost() + ", configures " + configures);
        }

        // A null Surface: a codec without a Surface (fake frames keep the
        // clock), the sound plays on; then a Surface again.
        mp.setSurface(null);
        int onB = b.postedCountForHost();
        int configures = MediaCodecControl.count("configure");
        List<AudioTrack> tracks = AudioTrack.tracksForHost();
        AudioTrack track = tracks.get(tracks.size() - 1);
        long pos0 = mp.getCurrentPosition(), played0 = track.played().length;
        Thread.sleep(1500);
        long pos1 = mp.getCurrentPosition(), played1 = track.played().length;
        PlayCases.check(b.postedCountForHost() == onB, "pictures on B without a Surface");
        PlayCases.check(MediaCodecControl.count("configure") == configures, "a codec configured without a Surface");
        PlayCases.check(played1 - played0 > 44100 * 4 / 2, "sound without a Surface: " + (played1 - played0) + " bytes");
        PlayCases.check(pos1 != pos0, "the clock without a Surface: " + pos0 + " -> " + pos1);
        PlayCases.check(ev.indexOf(PlayCases.MEDIA_ERROR, Integer.MIN_VALUE, 0) < 0, "error " + ev);
        mp.setSurface(c);
        awaitPosted(c, 10, "C after null -> C");
        PlayCases.check(MediaCodecControl.count("configure") == configures + 1,
                        "null -> C configures " + MediaCodecControl.count("configure"));
        System.out.println("null: position " + pos0 + " -> " + pos1 + " ms, sound " + (played1 - played0)
                           + " bytes; C " + c.postedCountForHost());
        mp.release();
        SurfaceCases.checkNothingLeft(a, b, c);
        for (Surface s : new Surface[] {a, b, c})
            s.release();
        PlayCases.check(Surface.liveWindowsForHost() == 0, "a window is left");
        System.out.println("CASE OK codec-surfaces");
    }

    /** Two passes of the file: one completion, no hang; how many pictures came. */
    static void loop(String path, String mode, Map<String, Long> options, int frames) throws Throwable {
        MediaCodecControl.reset();
        Surface s = new Surface(W, H, SurfaceCases.RGBX_8888);
        s.setKeepPixelsForHost(0);
        PlayCases.Events ev = new PlayCases.Events();
        VezArazaPlayer mp = player(options, ev);
        mp.setLoopCount(2);
        mp.setSurface(s);
        mp.setDataSource(path);
        mp.prepareAsync();
        ev.await(PlayCases.MEDIA_COMPLETED, 0, 0);
        Thread.sleep(500);
        int completions = 0;
        synchronized (ev) {
            for (int[] e : ev.list)
                if (e[0] == PlayCases.MEDIA_COMPLETED)
                    completions++;
        }
        int posted = s.postedCountForHost();
        mp.release();
        System.out.println("loop " + mode + ": " + posted + " pictures of " + 2 * frames + " in two passes, "
                           + completions + " completion(s), flushes " + MediaCodecControl.count("flush"));
        PlayCases.check(completions == 1, "completions " + completions);
        PlayCases.check(ev.indexOf(PlayCases.MEDIA_ERROR, Integer.MIN_VALUE, 0) < 0, "error " + ev);
        PlayCases.check(posted > frames && posted <= 2 * frames, "pictures in two passes: " + posted);
        SurfaceCases.checkNothingLeft(s);
        s.release();
        System.out.println("CASE OK codec-loop " + mode);
    }

    /**
     * An SRT stream from the loopback peer on the buffer node ("mediacodec"
     * 2): the stream's statistics events mark it SRT, so key packets are
     * scanned for the sender text, which reaches the display with the next
     * key picture and the host as event 0x12400. `texts` lists those the
     * file carries (each at most once, in order; "-" for none);
     * `size` the pictures' size; the codec is configured once.
     */
    static void srt(String peer, String file, String size, String texts) throws Throwable {
        MediaCodecControl.reset();
        // A little slower than the file plays (its pictures span 2 s or
        // less): the player reads as it comes, and what the receiver still
        // holds when the peer closes is the stream's tail alone.
        long rate = Math.max(100000, new File(file).length() * 8 * 2 / 5);
        // What the receiver holds when the peer closes is lost: the stream
        // goes out followed by a second and a half of null packets.
        File padded = File.createTempFile("codec-srt", ".ts");
        padded.deleteOnExit();
        byte[] nul = new byte[188];
        java.util.Arrays.fill(nul, (byte) 0xFF);
        nul[0] = 0x47;
        nul[1] = 0x1F;
        nul[2] = (byte) 0xFF;
        nul[3] = 0x10;
        try (java.io.FileOutputStream out = new java.io.FileOutputStream(padded)) {
            out.write(Files.readAllBytes(new File(file).toPath()));
            for (long n = 0; n < rate / 8 * 3 / 2 / 188; n++)
                out.write(nul);
        }
        Process p = new ProcessBuilder(peer, "srt", "--listen", "0", "--file", padded.getPath(), "--rate",
                                       Long.toString(rate),
                                       "--seconds", "40").redirectErrorStream(false).start();
        List<String> seen = new ArrayList<>();
        try {
            String url = new java.io.BufferedReader(new java.io.InputStreamReader(p.getInputStream())).readLine();
            PlayCases.check(url != null && url.startsWith("srt://127.0.0.1:"), "peer address " + url);
            String[] wh = size.split("x");
            Surface s = new Surface(Integer.parseInt(wh[0]), Integer.parseInt(wh[1]), SurfaceCases.RGBX_8888);
            s.setKeepPixelsForHost(0);
            PlayCases.Events ev = new PlayCases.Events();
            Map<String, Long> o = new LinkedHashMap<>();
            o.put("mediacodec", 2L);
            VezArazaPlayer mp = player(o, ev);
            mp.setOnNativeInvokeListener((player, what, b) -> {
                if (what == 0x12400) {
                    synchronized (seen) {
                        seen.add(b.getString("info"));
                    }
                }
                return false;
            });
            mp.setSurface(s);
            mp.setDataSource(url);
            mp.prepareAsync();
            ev.await(PlayCases.MEDIA_PREPARED, 0, 0);
            awaitPosted(s, 1, "pictures of the SRT stream");
            long t0 = System.nanoTime();
            // The peer sends the file faster than it plays: wait until the
            // pictures stop coming (or the play completes).
            // The peer ends once it has sent the file; then the pictures
            // still on their way come (the player may be buffering meanwhile).
            long deadline = System.currentTimeMillis() + PlayCases.WAIT_MS;
            while (p.isAlive() && System.currentTimeMillis() < deadline)
                Thread.sleep(20);
            int before = -1;
            while (System.currentTimeMillis() < deadline && ev.indexOf(PlayCases.MEDIA_COMPLETED, 0, 0) < 0
                   && s.postedCountForHost() != before) {
                before = s.postedCountForHost();
                Thread.sleep(2000);
            }
            String info = mp.getVideoCodecInfo();
            Surface.Frame last = s.postedFrameForHost(s.postedCountForHost() - 1);
            int posted = s.postedCountForHost();
            long t1 = System.nanoTime();
            mp.release();
            System.out.printf("srt: waited %d ms for the pictures, release %d ms%n", (t1 - t0) / 1000000,
                              (System.nanoTime() - t1) / 1000000);
            System.out.println("srt " + file + ": " + posted + " pictures of " + last.width + "x" + last.height
                               + ", codec " + info + ", configures " + MediaCodecControl.count("configure")
                               + ", sender texts " + seen + ", buffers filled " + MediaCodecControl.outputTimesUs().size()
                               + " up to " + (MediaCodecControl.outputTimesUs().isEmpty() ? 0
                                  : java.util.Collections.max(MediaCodecControl.outputTimesUs())) + " us");
            PlayCases.check(info != null && info.startsWith("MediaCodec"), "codec info " + info);
            PlayCases.check((last.width + "x" + last.height).equals(size),
                            "picture size " + last.width + "x" + last.height);
            PlayCases.check(MediaCodecControl.count("configure") == 1,
                            "configures " + MediaCodecControl.count("configure"));
            List<String> want = texts.equals("-") ? new ArrayList<>() : java.util.Arrays.asList(texts.split(","));
            synchronized (seen) {
                int at = -1;
                for (String t : seen) {
                    int i = want.indexOf(t);
                    PlayCases.check(i > at, "sender text " + t + " out of order or twice in " + seen);
                    at = i;
                }
                PlayCases.check(want.isEmpty() == seen.isEmpty(), "sender texts " + seen + " of " + want);
                // The first key picture may come before the first statistics
                // event has marked the stream; the later ones may not.
                PlayCases.check(want.isEmpty() || seen.contains(want.get(want.size() - 1)),
                                "the last sender text is missing: " + seen);
            }
            SurfaceCases.checkNothingLeft(s);
            s.release();
        } finally {
            p.destroy();
        }
        System.out.println("CASE OK codec-srt");
    }

    static void run(String name, String[] args) throws Throwable {
        switch (name) {
        case "codec-pictures":
            pictures(args[1], args[2], Integer.parseInt(args[3]), options(args, 4));
            break;
        case "codec-srt":
            srt(args[1], args[2], args[3], args[4]);
            break;
        case "codec-surfaces":
            surfaces(args[1]);
            break;
        case "codec-loop":
            loop(args[1], args[2], options(args, 4), Integer.parseInt(args[3]));
            break;
        default:
            JvmCase.fail("unknown play case " + name);
        }
    }
}
