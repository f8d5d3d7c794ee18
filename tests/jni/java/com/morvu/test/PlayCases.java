package com.morvu.test;

import android.media.AudioTrack;
import android.os.Bundle;
import android.view.Surface;
import com.morvu.player.VezArazaPlayer;
import com.morvu.player.misc.IMediaDataSource;
import java.io.File;
import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.lang.ref.WeakReference;
import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Cases that play through the host class (run by JvmCase): each prints
 * "CASE OK <name>" or fails the VM with "CASE FAILED".
 */
final class PlayCases {
    static final int MEDIA_PREPARED = 1;
    static final int MEDIA_COMPLETED = 2;
    static final int MEDIA_SEEK_COMPLETE = 4;
    static final int MEDIA_SET_VIDEO_SIZE = 5;
    static final int MEDIA_ERROR = 100;
    static final int MEDIA_INFO = 200;

    static final long WAIT_MS = 30000;

    /** The events of one player, in order, with their arrival times. */
    static final class Events implements VezArazaPlayer.OnEventListener {
        final List<int[]> list = new ArrayList<>();
        final List<Long> times = new ArrayList<>();

        @Override
        public synchronized void onEvent(VezArazaPlayer mp, int what, int arg1, int arg2, Object obj) {
            list.add(new int[] {what, arg1, arg2});
            times.add(System.nanoTime());
            notifyAll();
        }

        synchronized int indexOf(int what, int arg1, int from) {
            for (int i = from; i < list.size(); i++)
                if (list.get(i)[0] == what && (arg1 == Integer.MIN_VALUE || list.get(i)[1] == arg1))
                    return i;
            return -1;
        }

        /** Waits for the event; its index. */
        synchronized int await(int what, int arg1, int from) throws InterruptedException {
            long deadline = System.currentTimeMillis() + WAIT_MS;
            int i;
            while ((i = indexOf(what, arg1, from)) < 0) {
                long left = deadline - System.currentTimeMillis();
                if (left <= 0)
                    JvmCase.fail("no event " + what + "/" + arg1 + " after " + this);
                wait(left);
            }
            return i;
        }

        synchronized int[] get(int i) { return list.get(i); }

        @Override
        public synchronized String toString() {
            StringBuilder b = new StringBuilder();
            for (int[] e : list)
                b.append('(').append(e[0]).append(',').append(e[1]).append(',').append(e[2]).append(')');
            return b.toString();
        }
    }

    static void check(boolean ok, String what) {
        if (!ok)
            JvmCase.fail(what);
    }

    interface Call {
        void run() throws Throwable;
    }

    static void expectThrow(Class<? extends Throwable> type, String message, Call call) throws Throwable {
        try {
            call.run();
        } catch (Throwable t) {
            if (!type.isInstance(t))
                JvmCase.fail("expected " + type.getName() + " got " + t);
            if (message != null && !message.equals(t.getMessage()))
                JvmCase.fail("expected message '" + message + "' got '" + t.getMessage() + "'");
            return;
        }
        JvmCase.fail("expected " + type.getName() + " (" + message + ")");
    }

    /** Open descriptors of this process on the file. */
    static int descriptorsOn(String path) throws Exception {
        String target = new File(path).getCanonicalPath();
        int n = 0;
        String[] fds = new File("/proc/self/fd").list();
        for (String fd : fds == null ? new String[0] : fds) {
            try {
                if (java.nio.file.Files.readSymbolicLink(java.nio.file.Paths.get("/proc/self/fd", fd))
                        .toString().equals(target))
                    n++;
            } catch (Exception gone) {
            }
        }
        return n;
    }

    static int fdOf(FileInputStream in) throws Exception {
        FileDescriptor d = in.getFD();
        Field f = FileDescriptor.class.getDeclaredField("fd");
        f.setAccessible(true);
        return f.getInt(d);
    }

    /** Plays the file: events in order, a seek, completion, release. */
    static void play(String path) throws Throwable {
        VezArazaPlayer mp = new VezArazaPlayer();
        Events ev = new Events();
        mp.setOnEventListener(ev);
        Bundle before = mp.getMediaMeta();
        check(before != null, "meta before open");
        check("-1".equals(before.getString("video")) && "-1".equals(before.getString("audio"))
              && "-1".equals(before.getString("timedtext")), "stream indices before open " + before);
        check(!before.containsKey("format") && !before.containsKey("duration_us"), "format before open");
        check(before.getParcelableArrayList("streams") != null && before.getParcelableArrayList("streams").isEmpty(),
              "streams before open");

        mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "start-on-prepared", 0L);
        mp.setDataSource(path);
        mp.prepareAsync();
        expectThrow(IllegalStateException.class, null, mp::prepareAsync);
        int prepared = ev.await(MEDIA_PREPARED, 0, 0);
        int open = ev.indexOf(MEDIA_INFO, 10005, 0);
        int info = ev.indexOf(MEDIA_INFO, 10006, 0);
        int comp = ev.indexOf(MEDIA_INFO, 10007, 0);
        check(open >= 0 && open < info && info < comp && comp < prepared, "open order " + ev);

        Bundle meta = mp.getMediaMeta();
        check(meta.getString("format") != null && meta.getString("duration_us") != null, "format after open " + meta);
        ArrayList<?> streams = meta.getParcelableArrayList("streams");
        check(streams != null && streams.size() == 2, "two streams " + meta);
        Bundle v = (Bundle) streams.get(0);
        check("video".equals(v.getString("type")) && v.getString("width") != null, "video stream " + v);
        check(mp.getDuration() > 2500 && mp.getDuration() < 3500, "duration " + mp.getDuration());
        String vinfo = mp.getVideoCodecInfo();
        check(vinfo != null && !vinfo.isEmpty(), "video codec info");

        long t0 = System.nanoTime();
        mp.start();
        int audioStart = ev.await(MEDIA_INFO, 10002, prepared);
        ev.await(MEDIA_INFO, 3, prepared);
        long firstAudioMs = (ev.times.get(audioStart) - t0) / 1000000;
        System.out.println("first audio after start: " + firstAudioMs + " ms");
        int size = ev.indexOf(MEDIA_SET_VIDEO_SIZE, Integer.MIN_VALUE, 0);
        check(size >= 0 && ev.get(size)[1] > 0 && ev.get(size)[2] > 0, "video size " + ev);
        check(mp.isPlaying(), "playing");
        int sid = mp.getAudioSessionId();
        check(sid > 0, "audio session id " + sid);

        mp.seekTo(1000);
        ev.await(MEDIA_SEEK_COMPLETE, 0, audioStart);
        int done = ev.await(MEDIA_COMPLETED, 0, audioStart);
        check(ev.indexOf(MEDIA_ERROR, Integer.MIN_VALUE, 0) < 0, "no error " + ev);
        long wallMs = (ev.times.get(done) - t0) / 1000000;
        check(wallMs > 1200, "played in real time, not at once: " + wallMs + " ms");
        mp.release();

        // Neutral answers without a player.
        check(mp.getLoopCount() == 1, "loop count after release");
        check(mp.setPlayCache(100) == -1, "play cache after release");
        check(mp.getPropertyLong(20001, 42) == 42, "property default after release");
        check(mp.getPropertyFloat(10001, 2.5f) == 2.5f, "float property default after release");
        check(!mp.isPlaying() && mp.getDuration() == 0 && mp.getCurrentPosition() == 0, "neutral after release");
        check(mp.getAudioSessionId() == 0, "session after release");
        expectThrow(IllegalStateException.class, "mpjni: start: null mp", mp::start);
        expectThrow(IllegalStateException.class, "mpjni: getMediaMeta: null mp", mp::getMediaMeta);
        expectThrow(IllegalArgumentException.class, "mpjni: setDataSource: null path",
                    () -> mp.setDataSource((String) null));
        expectThrow(IllegalStateException.class, "mpjni: setDataSource: null mp", () -> mp.setDataSource(path));
        mp.release();  // twice: nothing
        List<AudioTrack> tracks = AudioTrack.tracksForHost();
        check(!tracks.isEmpty() && tracks.get(tracks.size() - 1).isReleased(), "track released");
        System.out.println("events: " + ev);
        System.out.println("CASE OK play");
    }

    /** Null arguments, a missing file, reset keeping the Java target. */
    static void args(String path) throws Throwable {
        VezArazaPlayer mp = new VezArazaPlayer();
        Events ev = new Events();
        mp.setOnEventListener(ev);
        expectThrow(IllegalArgumentException.class, "mpjni: setDataSource: null path",
                    () -> mp.setDataSource((String) null));
        expectThrow(IllegalArgumentException.class, "mpjni: setDataSourceFd: null fd", () -> mp.setDataSource(0));
        expectThrow(IllegalArgumentException.class, "mpjni: setDataSourceFd: null fd", () -> mp.setDataSource(-4));
        expectThrow(IllegalArgumentException.class, "mpjni: setDataSourceCallback: null fd",
                    () -> mp.setDataSource((IMediaDataSource) null));
        mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, null, "1");  // nothing
        mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, null, 1L);   // nothing
        mp.setOption(VezArazaPlayer.OPT_CATEGORY_FORMAT, "probesize", (String) null);
        expectThrow(IllegalStateException.class, null, mp::prepareAsync);  // no source: wrong state

        mp.setDataSource(path + ".missing");
        mp.prepareAsync();
        int err = ev.await(MEDIA_ERROR, -10000, 0);
        check(ev.get(err)[2] < 0, "error code " + ev);

        // The new player after reset posts to the same Java object.
        mp.reset();
        int from = ev.list.size();
        mp.setDataSource(path);
        mp.prepareAsync();
        ev.await(MEDIA_PREPARED, 0, from);
        expectThrow(IllegalStateException.class, null, () -> mp.setDataSource(path));
        mp.release();
        System.out.println("CASE OK args");
    }

    /** A descriptor source: the caller's descriptor stays, none of ours is left. */
    static void descriptor(String path) throws Throwable {
        try (FileInputStream in = new FileInputStream(path)) {
            int fd = fdOf(in);
            VezArazaPlayer mp = new VezArazaPlayer();
            Events ev = new Events();
            mp.setOnEventListener(ev);
            mp.setDataSource(fd);
            mp.prepareAsync();
            ev.await(MEDIA_PREPARED, 0, 0);
            check(descriptorsOn(path) == 2, "the player's duplicate is open: " + descriptorsOn(path));
            mp.release();
            check(in.getChannel().position(0) != null && in.read() >= 0, "caller's descriptor still open");
            check(descriptorsOn(path) == 1, "only the caller's descriptor is left: " + descriptorsOn(path));
        }
        System.out.println("CASE OK descriptor");
    }

    /** An IMediaDataSource: the placeholder protocol fails, the source is closed once; nothing held. */
    static void datasource() throws Throwable {
        AtomicInteger closes = new AtomicInteger();
        VezArazaPlayer mp = new VezArazaPlayer();
        Events ev = new Events();
        mp.setOnEventListener(ev);
        WeakReference<?>[] weak = giveSourceAndSurface(mp, closes);
        ev.await(MEDIA_ERROR, -10000, 0);
        check(closes.get() == 0, "closed before release");
        mp.release();
        check(closes.get() == 1, "closed once at release: " + closes.get());
        mp.release();
        check(closes.get() == 1, "closed once after a second release: " + closes.get());
        for (int i = 0; i < 50 && (weak[0].get() != null || weak[1].get() != null); i++) {
            System.gc();
            Thread.sleep(20);
        }
        check(weak[0].get() == null, "data source still held");
        check(weak[1].get() == null, "surface still held");
        System.out.println("CASE OK datasource");
    }

    // The source and the Surface are reachable from the player only.
    static WeakReference<?>[] giveSourceAndSurface(VezArazaPlayer mp, AtomicInteger closes) {
        IMediaDataSource source = new IMediaDataSource() {
            public int readAt(long position, byte[] buffer, int offset, int size) { return -1; }

            public long getSize() { return 0; }

            public void close() { closes.incrementAndGet(); }
        };
        Surface surface = new Surface();
        mp.setSurface(surface);
        mp.setSurface(surface);  // the same: nothing
        mp.setDataSource(source);
        mp.prepareAsync();
        return new WeakReference<?>[] {new WeakReference<>(source), new WeakReference<>(surface)};
    }

    /** HTTP from the loopback peer: open, TCP-address and traffic Bundles; a throwing will-open handler. */
    static void http(String peer, String dir) throws Throwable {
        Process p = new ProcessBuilder(peer, "http", dir, "--seconds", "50").redirectErrorStream(false).start();
        try {
            String base = new java.io.BufferedReader(new java.io.InputStreamReader(p.getInputStream())).readLine();
            check(base != null && base.startsWith("http://127.0.0.1:"), "peer address " + base);
            String url = base + "sync.mp4";

            List<String> seen = new ArrayList<>();
            VezArazaPlayer mp = new VezArazaPlayer();
            Events ev = new Events();
            mp.setOnEventListener(ev);
            mp.setOnNativeInvokeListener((player, what, b) -> {
                synchronized (seen) {
                    seen.add(Integer.toHexString(what) + " " + b);
                }
                return false;
            });
            mp.setDataSource(url);
            mp.prepareAsync();
            ev.await(MEDIA_PREPARED, 0, 0);
            mp.release();
            String all;
            synchronized (seen) {
                all = String.join("\n", seen);
            }
            // The open asks from byte 0 with a range, which the peer answers with 206.
            check(all.contains("2 Bundle{url=" + url + ", offset=0, error=0, http_code=206, file_size="),
                  "did-open Bundle: " + all);
            check(all.contains("12002 Bundle{ip=127.0.0.1, family=2, port="), "TCP address Bundle: " + all);
            check(all.contains("12204 Bundle{event_type=74244, bytes="), "traffic Bundle: " + all);
            check(all.contains("20001 Bundle{error=0, family="), "TCP will-open Bundle: " + all);

            // A throwing TCP will-open handler stops the connection.
            VezArazaPlayer mp2 = new VezArazaPlayer();
            Events ev2 = new Events();
            mp2.setOnEventListener(ev2);
            mp2.setOnNativeInvokeListener((player, what, b) -> {
                if (what == 0x20001)
                    throw new IllegalStateException("no connection");
                return false;
            });
            mp2.setDataSource(url);
            mp2.prepareAsync();
            ev2.await(MEDIA_ERROR, -10000, 0);
            check(ev2.indexOf(MEDIA_PREPARED, 0, 0) < 0, "prepared without a connection " + ev2);
            mp2.release();
        } finally {
            p.destroy();
        }
        System.out.println("CASE OK http");
    }

    /** Speed 1.5 at this API level: content position runs at 1.5 x wall clock; volume property is inert. */
    static void speed(String path, boolean soundtouch) throws Throwable {
        VezArazaPlayer mp = new VezArazaPlayer();
        Events ev = new Events();
        mp.setOnEventListener(ev);
        if (soundtouch)
            mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "soundtouch", 1L);
        mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "start-on-prepared", 0L);
        AtomicInteger pcmBytes = new AtomicInteger();
        mp.setOnDataOutputListener(new VezArazaPlayer.OnDataOutputListener() {
            public void onAudioDataOutput(VezArazaPlayer p, int channels, int rate, java.nio.ByteBuffer d, int len) {
                pcmBytes.addAndGet(len);
            }

            public void onVideoDataOutput(VezArazaPlayer p, int w, int h, int pitch, java.nio.ByteBuffer d, int len) {}
        });
        mp.setDataSource(path);
        mp.prepareAsync();
        ev.await(MEDIA_PREPARED, 0, 0);
        mp.setPropertyFloat(10006, 0.1f);
        check(Math.abs(mp.getPropertyFloat(10006, -1f) - 0.1f) < 1e-6, "volume property stored");
        mp.setPropertyFloat(10003, 1.5f);
        mp.start();
        ev.await(MEDIA_INFO, 10002, 0);
        Thread.sleep(300);
        long p0 = mp.getCurrentPosition(), w0 = System.nanoTime();
        Thread.sleep(1000);
        long p1 = mp.getCurrentPosition(), w1 = System.nanoTime();
        double ratio = (p1 - p0) / ((w1 - w0) / 1e6);
        System.out.println("position per wall clock: " + ratio);
        check(ratio > 1.3 && ratio < 1.7, "position runs at 1.5 x wall clock: " + ratio);
        ev.await(MEDIA_COMPLETED, 0, 0);
        mp.release();
        List<AudioTrack> tracks = AudioTrack.tracksForHost();
        AudioTrack t = tracks.get(tracks.size() - 1);
        byte[] played = t.played();
        int loud = 0;
        for (int i = 0; i + 1 < played.length; i += 2)
            loud = Math.max(loud, Math.abs((short) ((played[i] & 0xff) | (played[i + 1] << 8))));
        check(loud > 3276 * 2, "the volume property changed the sound: peak " + loud);
        // The fixture beeps once a second of content: 1/1.5 s apart on the wall clock.
        List<Long> onsets = beepOnsets(t, played);
        System.out.println("beep onsets (ms): " + onsets);
        check(onsets.size() >= 2, "beeps heard: " + onsets);
        for (int i = 1; i < onsets.size(); i++) {
            long gap = onsets.get(i) - onsets.get(i - 1);
            check(Math.abs(gap - 667) < 80, "beeps 1/1.5 s apart: " + onsets);
        }
        check(pcmBytes.get() > 0, "onAudioDataOutput got nothing");
        System.out.println("CASE OK speed");
    }

    // Wall-clock times (ms) at which the device began each beep.
    static List<Long> beepOnsets(AudioTrack t, byte[] played) {
        List<AudioTrack.Mark> marks = t.marks();
        int frame = 4;
        long quiet = (long) (0.3 * t.getSampleRate()) * frame;
        List<Long> out = new ArrayList<>();
        long lastLoud = -quiet - 1;
        int m = 0;
        for (int i = 0; i + 1 < played.length; i += frame) {
            int v = Math.abs((short) ((played[i] & 0xff) | (played[i + 1] << 8)));
            if (v < 8000)
                continue;
            if (i - lastLoud > quiet) {
                while (m + 1 < marks.size() && marks.get(m + 1).offset <= i)
                    m++;
                AudioTrack.Mark k = marks.get(m);
                double secs = (i - k.offset) / (double) (t.getPlaybackRate() * frame * k.speed);
                out.add((long) ((k.nanos + secs * 1e9) / 1e6));
            }
            lastLoud = i;
        }
        return out;
    }

    /** Plays the file to its end; prints the channel configuration the track got. */
    static void toEnd(String path) throws Throwable {
        VezArazaPlayer mp = new VezArazaPlayer();
        Events ev = new Events();
        mp.setOnEventListener(ev);
        mp.setDataSource(path);
        mp.prepareAsync();
        ev.await(MEDIA_COMPLETED, 0, 0);
        check(ev.indexOf(MEDIA_ERROR, Integer.MIN_VALUE, 0) < 0, "no error " + ev);
        mp.release();
        List<AudioTrack> tracks = AudioTrack.tracksForHost();
        AudioTrack t = tracks.get(tracks.size() - 1);
        check(t.played().length > 0, "nothing played");
        System.out.println("CASE OK end channels=" + t.getChannelConfiguration() + " rate=" + t.getSampleRate());
    }

    /** Snapshots through setFrameAtTime: a null path throws, a request writes its PNG files. */
    static void snapshots(String path, String dir) throws Throwable {
        final int MEDIA_FRAME_IMAGE = 6;
        VezArazaPlayer mp = new VezArazaPlayer();
        Events ev = new Events();
        mp.setOnEventListener(ev);
        expectThrow(IllegalArgumentException.class, "mpjni: setFrameAtTime: null path",
                    () -> mp.setFrameAtTime(null, 0, 1000, 2, 1));
        mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "get-frame-mode", 1L);
        mp.setFrameAtTime(dir, 0, 1000, 2, 1);
        mp.setDataSource(path);
        mp.prepareAsync();
        int first = ev.await(MEDIA_FRAME_IMAGE, 0, 0);
        int second = ev.await(MEDIA_FRAME_IMAGE, 1000, first + 1);
        check(ev.get(first)[2] == 0 && ev.get(second)[2] == 1, "last flags " + ev);
        for (String name : new String[] {"0.png", "1000.png"}) {
            File f = new File(dir, name);
            check(f.length() > 0, "written " + f);
            f.delete();
        }
        mp.release();
        System.out.println("CASE OK snapshots");
    }

    /** The OpenSL ES stand-in's record prefix ($MORVU_OPENSLES_RECORD), an earlier record deleted. */
    static String freshOpenslesRecord() {
        String record = System.getenv("MORVU_OPENSLES_RECORD");
        check(record != null, "MORVU_OPENSLES_RECORD not set");
        new File(record + ".wav").delete();
        new File(record + ".marks").delete();
        return record;
    }

    /**
     * Beep onsets (ns, the monotonic clock as nanoTime) in what the OpenSL ES
     * stand-in played, from its record PREFIX.wav and PREFIX.marks (written
     * when its audio player is destroyed).
     */
    static List<Long> openslesBeepOnsetsNs(String record) throws Throwable {
        File wav = new File(record + ".wav"), marks = new File(record + ".marks");
        check(wav.exists() && marks.exists(), "nothing recorded at " + record);
        byte[] file = java.nio.file.Files.readAllBytes(wav.toPath());
        java.nio.ByteBuffer hdr = java.nio.ByteBuffer.wrap(file).order(java.nio.ByteOrder.LITTLE_ENDIAN);
        int channels = hdr.getShort(22), rate = hdr.getInt(24);
        int frame = 2 * channels;
        List<long[]> marked = new ArrayList<>();  // {byte offset, ns}
        for (String line : java.nio.file.Files.readAllLines(marks.toPath())) {
            String[] f = line.trim().split(" ");
            marked.add(new long[] {Long.parseLong(f[0]), Long.parseLong(f[1])});
        }
        List<Long> onsets = new ArrayList<>();
        long quiet = (long) (0.3 * rate) * frame, lastLoud = -quiet - 1;
        int m = 0;
        for (int i = 44; i + 1 < file.length; i += frame) {
            int off = i - 44;
            int v = Math.abs((short) ((file[i] & 0xff) | (file[i + 1] << 8)));
            if (v < 8000)
                continue;
            if (off - lastLoud > quiet) {
                while (m + 1 < marked.size() && marked.get(m + 1)[0] <= off)
                    m++;
                long[] k = marked.get(m);
                onsets.add(k[1] + (long) ((off - k[0]) * 1e9 / ((double) rate * frame)));
            }
            lastLoud = off;
        }
        return onsets;
    }

    /** A player with "opensles" on the file, prepared (and so playing). */
    static VezArazaPlayer openslesPrepared(String path, Events ev) throws Throwable {
        VezArazaPlayer mp = new VezArazaPlayer();
        mp.setOnEventListener(ev);
        mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "opensles", 1L);
        mp.setDataSource(path);
        mp.prepareAsync();
        ev.await(MEDIA_PREPARED, 0, 0);
        return mp;
    }

    /**
     * With "opensles": plays the file's audio through the OpenSL ES stand-in
     * (which records to $MORVU_OPENSLES_RECORD.wav/.marks) to its end; each
     * beep (one per second of content) must be heard when the player's
     * position says that second is due, within 40 ms. Prints the beeps heard.
     */
    static void opensles(String path) throws Throwable {
        String record = freshOpenslesRecord();
        Events ev = new Events();
        VezArazaPlayer mp = openslesPrepared(path, ev);
        List<long[]> positions = new ArrayList<>();  // {monotonic ns, position ms}
        long deadline = System.currentTimeMillis() + WAIT_MS;
        while (ev.indexOf(MEDIA_COMPLETED, 0, 0) < 0 && ev.indexOf(MEDIA_ERROR, Integer.MIN_VALUE, 0) < 0) {
            check(System.currentTimeMillis() < deadline, "no completion " + ev);
            long t0 = System.nanoTime();
            long pos = mp.getCurrentPosition();
            long t1 = System.nanoTime();
            positions.add(new long[] {(t0 + t1) / 2, pos});
            Thread.sleep(20);
        }
        check(ev.indexOf(MEDIA_ERROR, Integer.MIN_VALUE, 0) < 0, "no error " + ev);
        mp.release();
        List<Long> onsets = openslesBeepOnsetsNs(record);
        check(!onsets.isEmpty(), "no beep heard");
        StringBuilder heard = new StringBuilder();
        for (int b = 0; b < onsets.size(); b++) {
            long t = onsets.get(b);
            // The position the player reported around the beep, carried to its onset.
            List<Long> at = new ArrayList<>();
            for (long[] p : positions)
                if (p[1] > 50 && Math.abs(p[0] - t) < 700_000_000L)
                    at.add(p[1] - (p[0] - t) / 1_000_000L);
            check(at.size() >= 5, "positions around beep " + b + ": " + at);
            java.util.Collections.sort(at);
            long pos = at.get(at.size() / 2);
            System.out.println("beep " + b + " heard at position " + pos + " ms");
            check(Math.abs(pos - 1000L * b) <= 40, "beep " + b + " heard at position " + pos + " ms");
            if (b > 0) {
                long gap = (t - onsets.get(b - 1)) / 1_000_000L;
                check(Math.abs(gap - 1000) <= 20, "beeps " + gap + " ms apart");
            }
            heard.append(b == 0 ? "" : ",").append(b);
        }
        System.out.println("CASE OK opensles beeps=" + heard);
    }

    /**
     * With "opensles", audio alone: once the last chunk is queued the engine
     * waits for the 2.55 s the output holds before completing; a release
     * meanwhile returns at once and nothing completes.
     */
    static void openslesRelease(String path) throws Throwable {
        String record = freshOpenslesRecord();
        Events ev = new Events();
        VezArazaPlayer mp = openslesPrepared(path, ev);
        // The position follows what was heard: at 1.5 s of 3 the whole file
        // has long been queued.
        long deadline = System.currentTimeMillis() + WAIT_MS;
        while (mp.getCurrentPosition() < 1500) {
            check(System.currentTimeMillis() < deadline, "position stuck at " + mp.getCurrentPosition());
            check(ev.indexOf(MEDIA_ERROR, Integer.MIN_VALUE, 0) < 0, "no error " + ev);
            Thread.sleep(10);
        }
        check(ev.indexOf(MEDIA_COMPLETED, 0, 0) < 0, "completed with the sound still queued " + ev);
        long t0 = System.nanoTime();
        mp.release();
        long took = (System.nanoTime() - t0) / 1000000;
        System.out.println("release while the output plays out took " + took + " ms");
        check(took < 2000, "release took " + took + " ms");
        check(ev.indexOf(MEDIA_COMPLETED, 0, 0) < 0, "completed after release " + ev);
        check(openslesBeepOnsetsNs(record).size() >= 2, "beeps heard before the release");
        System.out.println("CASE OK opensles-release");
    }

    static void run(String name, String[] args) throws Throwable {
        switch (name) {
        case "snapshots":
            snapshots(args[1], args[2]);
            break;
        case "opensles":
            opensles(args[1]);
            break;
        case "opensles-release":
            openslesRelease(args[1]);
            break;
        case "to-end":
            toEnd(args[1]);
            break;
        case "http":
            http(args[1], args[2]);
            break;
        case "speed":
            speed(args[1], false);
            break;
        case "speed-soundtouch":
            speed(args[1], true);
            break;
        case "play":
            play(args[1]);
            break;
        case "args":
            args(args[1]);
            break;
        case "descriptor":
            descriptor(args[1]);
            break;
        case "datasource":
            datasource();
            break;
        default:
            if (name.startsWith("mc-"))
                MediaCodecCases.run(name, args);
            else
                SurfaceCases.run(name, args);
        }
    }
}
