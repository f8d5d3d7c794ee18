package com.morvu.platform;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;

/**
 * Knobs and counters of the MediaCodec stand-in. Knobs are read when a
 * codec is configured (buffer counts, capacities, colour format, stride and
 * slice height) or at each call (exceptions, buffers-changed, output order);
 * reset() restores the defaults and zeroes the counters.
 */
public final class MediaCodecControl {
    private MediaCodecControl() {}

    /** Colour formats of MediaCodecInfo.CodecCapabilities the buffer mode writes. */
    public static final int COLOR_FormatYUV420Planar = 19;
    public static final int COLOR_FormatYUV420SemiPlanar = 21;

    private static final Set<String> throwing = new HashSet<>();
    private static final Map<String, Integer> counters = new HashMap<>();
    private static final List<Long> renderedTimes = new ArrayList<>();
    private static final List<Long> outputTimes = new ArrayList<>();
    /** A point where calls wait while it is on; held counts the waiting callers. */
    private static final class Hold {
        boolean on;
        int held;
    }

    private static final Hold inputHold = new Hold();
    private static final Hold flushHold = new Hold();
    private static final List<long[]> releases = new ArrayList<>();

    public static volatile int inputBufferCount = 4;
    public static volatile int outputBufferCount = 4;
    /** Capacity of each input buffer; 0: the format's "max-input-size", else 1 MiB. */
    public static volatile int inputBufferCapacity = 0;
    public static volatile int colorFormat = COLOR_FormatYUV420SemiPlanar;
    /**
     * Stride and slice height the output format reports in buffer mode
     * (-1: the picture's width and height; 0 or too small values are
     * reported as they are, while pictures are laid out at least at the
     * picture's size, as devices do).
     */
    public static volatile int stride = -1;
    public static volatile int sliceHeight = -1;
    /**
     * Slice height the output format reports instead (-1: the one above):
     * a buffer smaller than the planes the format describes.
     */
    public static volatile int reportedSliceHeight = -1;
    /** Answer INFO_OUTPUT_BUFFERS_CHANGED once before the next output. */
    public static volatile boolean outputBuffersChanged = false;
    /** Hand pictures out in decoding order (as some vendors' decoders do), read at configure. */
    public static volatile boolean decodeOrderOutput = false;

    public static synchronized void reset() {
        throwing.clear();
        counters.clear();
        releases.clear();
        inputBufferCount = 4;
        outputBufferCount = 4;
        inputBufferCapacity = 0;
        colorFormat = COLOR_FormatYUV420SemiPlanar;
        stride = -1;
        sliceHeight = -1;
        reportedSliceHeight = -1;
        outputBuffersChanged = false;
        decodeOrderOutput = false;
        renderedTimes.clear();
        outputTimes.clear();
        for (Hold h : new Hold[] {inputHold, flushHold}) {
            h.on = false;
            h.held = 0;
        }
        MediaCodecControl.class.notifyAll();
    }

    /** Presentation times (µs) of the pictures drawn into a Surface, in drawing order. */
    public static synchronized List<Long> renderedTimesUs() { return new ArrayList<>(renderedTimes); }

    public static synchronized void rendered(long timeUs) { renderedTimes.add(timeUs); }

    /** Presentation times (µs) of the output buffers handed out with pixels (buffer mode), in order. */
    public static synchronized List<Long> outputTimesUs() { return new ArrayList<>(outputTimes); }

    public static synchronized void output(long timeUs) { outputTimes.add(timeUs); }

    // Callers of the holds, all under this class's monitor.
    private static void set(Hold h, boolean on) {
        h.on = on;
        MediaCodecControl.class.notifyAll();
    }

    private static void await(Hold h) {
        if (!h.on)
            return;
        h.held++;
        try {
            while (h.on)
                MediaCodecControl.class.wait();
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } finally {
            h.held--;
        }
    }

    /**
     * Holds every dequeueInputBuffer call (before it takes the codec) until
     * released; inputHeldCount() tells how many callers wait.
     */
    public static synchronized void holdInput(boolean on) { set(inputHold, on); }

    public static synchronized int inputHeldCount() { return inputHold.held; }

    public static synchronized void awaitInputRelease() { await(inputHold); }

    /**
     * Holds every flush call after the codec has taken its buffers back, and
     * outside the codec's monitor, until released; flushHeldCount() tells how
     * many callers wait.
     */
    public static synchronized void holdFlush(boolean on) { set(flushHold, on); }

    public static synchronized int flushHeldCount() { return flushHold.held; }

    public static synchronized void awaitFlushRelease() { await(flushHold); }

    /** Makes the named MediaCodec call (configure, start, dequeueInputBuffer, ...) throw. */
    public static synchronized void setThrowing(String call, boolean on) {
        if (on)
            throwing.add(call);
        else
            throwing.remove(call);
    }

    public static synchronized boolean isThrowing(String call) { return throwing.contains(call); }

    /** Counters: "configure", "flush", "stop", "render", "unrendered", "refused", "release". */
    public static synchronized int count(String name) {
        Integer v = counters.get(name);
        return v == null ? 0 : v;
    }

    public static synchronized void add(String name) { counters.merge(name, 1, Integer::sum); }

    /** Records a given-back output buffer: its time, whether it was drawn, the flushes before it. */
    public static synchronized void released(long timeUs, boolean rendered) {
        releases.add(new long[] {timeUs, rendered ? 1 : 0, count("flush")});
    }

    /** The given-back output buffers so far, in order: {presentation time in us, rendered 0/1, flushes before}. */
    public static synchronized List<long[]> releases() { return new ArrayList<>(releases); }
}
