package com.morvu.demo;

import android.media.AudioTrack;
import android.view.Surface;
import com.morvu.player.VezArazaPlayer;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import javax.imageio.ImageIO;
import java.util.List;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;

/**
 * Plays a source through VezArazaPlayer as an Android app would: source,
 * prepare, start, one seek, stop, release, with the pictures going to a
 * Surface (its native window follows the picture size). Prints each event
 * and the time to the first audio, writes every 25th posted picture to
 * OUT/pictures/NNNNN.png and what the audio device played to OUT/audio.wav.
 * --overlay-format picks the picture path: "RV32" (default), "RV16" and
 * "YV12" are copied into the window, "I420", "RV24" and "_ES2" drawn with
 * OpenGL ES 2. A source that fails ends with its error event, a message
 * and exit status 1.
 *   PlayDemo URL-or-file [--out DIR] [--seconds N] [--overlay-format FOURCC] [--opensles]
 * With --opensles the sound goes through OpenSL ES; audio.wav is then what
 * the OpenSL ES stand-in wrote at $MORVU_OPENSLES_RECORD.wav.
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

    static final int YV12 = 0x32315659;

    static int clamp(double v) {
        return v < 0 ? 0 : v > 255 ? 255 : (int) (v + 0.5);
    }

    /** A posted window buffer as an RGB image. */
    static BufferedImage image(Surface.Frame f, byte[] px) {
        BufferedImage img = new BufferedImage(f.width, f.height, BufferedImage.TYPE_INT_RGB);
        int cstride = ((f.stride / 2) + 15) & ~15;
        int v0 = f.stride * f.height, u0 = v0 + cstride * (f.height / 2);
        for (int y = 0; y < f.height; y++) {
            for (int x = 0; x < f.width; x++) {
                int r, g, b;
                if (f.format == YV12) {
                    double yy = (px[y * f.stride + x] & 0xff) - 16;
                    int c = (y / 2) * cstride + x / 2;
                    double u = (px[u0 + c] & 0xff) - 128, v = (px[v0 + c] & 0xff) - 128;
                    r = clamp(1.164 * yy + 1.793 * v);
                    g = clamp(1.164 * yy - 0.213 * u - 0.533 * v);
                    b = clamp(1.164 * yy + 2.112 * u);
                } else if (f.format == 4) {  // RGB 565
                    int o = (y * f.stride + x) * 2;
                    int p = (px[o] & 0xff) | (px[o + 1] & 0xff) << 8;
                    r = (p >> 11) * 255 / 31;
                    g = ((p >> 5) & 63) * 255 / 63;
                    b = (p & 31) * 255 / 31;
                } else {  // RGBA / RGBX 8888
                    int o = (y * f.stride + x) * 4;
                    r = px[o] & 0xff;
                    g = px[o + 1] & 0xff;
                    b = px[o + 2] & 0xff;
                }
                img.setRGB(x, y, r << 16 | g << 8 | b);
            }
        }
        return img;
    }

    /** Writes each 25th picture posted since `from`; the next index to look at. */
    static int writePictures(Surface s, int from, File dir) throws IOException {
        int n = s.postedCountForHost();
        for (int i = from; i < n; i++) {
            if (i % 25 != 0)
                continue;
            Surface.Frame f = s.postedFrameForHost(i);
            byte[] px = s.postedPixelsForHost(i);
            if (f == null || px == null)
                continue;  // no longer kept
            dir.mkdirs();
            ImageIO.write(image(f, px), "png", new File(dir, String.format("%05d.png", i)));
        }
        return n;
    }

    static int fourcc(String s) {
        if (s.length() != 4) {
            System.err.println("an overlay format is four characters: " + s);
            System.exit(2);
        }
        return s.charAt(0) | s.charAt(1) << 8 | s.charAt(2) << 16 | s.charAt(3) << 24;
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 1) {
            System.err.println("usage: PlayDemo URL-or-file [--out DIR] [--seconds N] [--overlay-format FOURCC] [--opensles]");
            System.exit(2);
        }
        String url = args[0];
        File out = new File("morvu-play-out");
        int seconds = 10;
        String overlay = "RV32";
        boolean opensles = false;
        for (int i = 1; i < args.length; i++) {
            if (args[i].equals("--opensles"))
                opensles = true;
            else if (args[i].equals("--out") && i + 1 < args.length)
                out = new File(args[++i]);
            else if (args[i].equals("--seconds") && i + 1 < args.length)
                seconds = Integer.parseInt(args[++i]);
            else if (args[i].equals("--overlay-format") && i + 1 < args.length)
                overlay = args[++i];
        }
        out.mkdirs();
        File pictures = new File(out, "pictures");
        Surface surface = new Surface(320, 240, 2 /* RGBX_8888 */);
        surface.setKeepPixelsForHost(50);  // the newest ones: enough between two looks
        int nextPicture = 0;

        LinkedBlockingQueue<int[]> events = new LinkedBlockingQueue<>();
        VezArazaPlayer mp = new VezArazaPlayer();
        mp.setOnEventListener((p, what, arg1, arg2, obj) -> events.add(new int[] {what, arg1, arg2}));
        mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "start-on-prepared", 0L);
        if (opensles)
            mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "opensles", 1L);
        mp.setOption(VezArazaPlayer.OPT_CATEGORY_PLAYER, "overlay-format", (long) fourcc(overlay));
        mp.setSurface(surface);
        final long t0 = System.nanoTime();
        mp.setDataSource(url);
        mp.prepareAsync();

        boolean seeked = false;
        long startedAt = 0;
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds + 20);
        int status = 0;
        while (true) {
            int[] e = events.poll(200, TimeUnit.MILLISECONDS);
            nextPicture = writePictures(surface, nextPicture, pictures);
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
        writePictures(surface, nextPicture, pictures);
        Surface.Frame last = surface.postedCountForHost() > 0
                                 ? surface.postedFrameForHost(surface.postedCountForHost() - 1) : null;
        System.out.println("pictures posted: " + surface.postedCountForHost() + " (" + overlay
                           + (last == null ? "" : ", " + last.width + "x" + last.height
                                  + (last.producer == 1 ? " drawn with GLES2" : " copied")) + ")");
        if (pictures.isDirectory())
            System.out.println("pictures: " + pictures.getPath());
        surface.release();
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
