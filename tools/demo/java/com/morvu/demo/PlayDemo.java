package com.morvu.demo;

import android.media.AudioTrack;
import com.morvu.player.VezArazaPlayer;
import java.io.File;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * Plays a source through VezArazaPlayer as an Android app would: source,
 * prepare, start, one seek, stop, release. Prints each event and the time
 * to the first audio, and writes what the audio device played to
 * OUT/audio.wav. A source that fails ends with its error event, a message
 * and exit status 1.
 * With --opensles the sound goes through OpenSL ES; audio.wav is then what
 * the OpenSL ES stand-in wrote at $MORVU_OPENSLES_RECORD.wav.
 *   PlayDemo URL-or-file [--out DIR] [--seconds N] [--opensles]
 */
public final class PlayDemo {
    private PlayDemo() {}

    static String name(int what, int arg1) {
        switch (what) {
        case 0: return "flush";
        case 1: return "prepared";
        case 2: return "completed";
        case 3: return "buffering update";
        case 4: return "seek complete";
        case 5: return "video size";
        case 99: return "timed text";
        case 100: return "error";
        case 10001: return "sample aspect ratio";
        case 200:
            switch (arg1) {
            case 3: return "info: video rendering start";
            case 701: return "info: buffering start";
            case 702: return "info: buffering end";
            case 10001: return "info: rotation";
            case 10002: return "info: audio rendering start";
            case 10003: return "info: audio decoded start";
            case 10004: return "info: video decoded start";
            case 10005: return "info: open input";
            case 10006: return "info: find stream info";
            case 10007: return "info: component open";
            case 10008: return "info: video seek rendering start";
            case 10009: return "info: audio seek rendering start";
            case 10101: return "info: first video packet";
            case 10102: return "info: first audio packet";
            default: return "info";
            }
        default: return "event";
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.err.println("usage: PlayDemo URL-or-file [--out DIR] [--seconds N] [--opensles]");
            System.exit(2);
        }
        String url = args[0];
        File out = new File("morvu-play-out");
        int seconds = 10;
        boolean opensles = false;
        for (int i = 1; i < args.length; i++) {
            if (args[i].equals("--opensles"))
                opensles = true;
            else if (args[i].equals("--out") && i + 1 < args.length)
                out = new File(args[++i]);
            else if (args[i].equals("--seconds") && i + 1 < args.length)
                seconds = Integer.parseInt(args[++i]);
        }
        out.mkdirs();

        LinkedBlockingQueue<int[]> events = new LinkedBlockingQueue<>();
        VezArazaPlayer mp = new VezArazaPlayer();
        mp.setOnEventListener((p, what, arg1, arg2, obj) -> events.add(new int[] {what, arg1, arg2}));
        mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "start-on-prepared", 0L);
        if (opensles)
            mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "opensles", 1L);
        final long t0 = System.nanoTime();
        mp.setDataSource(url);
        mp.prepareAsync();

        boolean seeked = false;
        long startedAt = 0;
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds + 20);
        int status = 0;
        while (true) {
            int[] e = events.poll(200, TimeUnit.MILLISECONDS);
            long now = System.nanoTime();
            if (e != null) {
                long ms = (now - t0) / 1000000;
                System.out.printf("%6d ms  %-32s (%d, %d, %d)%n", ms, name(e[0], e[1]), e[0], e[1], e[2]);
                if (e[0] == 1) {
                    System.out.println("duration: " + mp.getDuration() + " ms");
                    mp.start();
                    startedAt = now;
                } else if (e[0] == 200 && e[1] == 10002) {
                    System.out.println("first audio: " + ms + " ms after prepare");
                } else if (e[0] == 100) {
                    System.err.println("playback failed: error " + e[2] + " for " + url);
                    status = 1;
                    break;
                } else if (e[0] == 2) {
                    break;
                }
            }
            if (startedAt != 0 && !seeked && now - startedAt > TimeUnit.MILLISECONDS.toNanos(1000)) {
                long to = Math.max(0, mp.getDuration() / 2);
                System.out.println("seek to " + to + " ms");
                mp.seekTo(to);
                seeked = true;
            }
            if (startedAt != 0 && now - startedAt > TimeUnit.SECONDS.toNanos(seconds))
                break;
            if (now > deadline) {
                System.err.println("no end within the time given");
                status = 1;
                break;
            }
        }
        mp.stop();
        mp.release();
        List<AudioTrack> tracks = AudioTrack.tracksForHost();
        // The OpenSL ES stand-in writes what it played at the prefix it is given.
        String played = System.getenv("MORVU_OPENSLES_RECORD");
        if (opensles && played != null && new File(played + ".wav").exists()) {
            File wav = new File(out, "audio.wav");
            java.nio.file.Files.move(new File(played + ".wav").toPath(), wav.toPath(),
                                     java.nio.file.StandardCopyOption.REPLACE_EXISTING);
            new File(played + ".marks").delete();
            System.out.println("audio: " + wav.getPath());
        } else if (!tracks.isEmpty()) {
            File wav = new File(out, "audio.wav");
            tracks.get(tracks.size() - 1).writeWav(wav.getPath());
            System.out.println("audio: " + wav.getPath());
        }
        System.exit(status);
    }
}
