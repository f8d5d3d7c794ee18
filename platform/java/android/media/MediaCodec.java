package android.media;

import android.view.Surface;
import com.morvu.platform.MediaCodecControl;
import java.nio.ByteBuffer;
import java.util.ArrayDeque;
import java.util.HashSet;
import java.util.Set;

/**
 * Stand-in for the platform's MediaCodec with its state rules:
 * createByCodecName (names of MediaCodecList; others throw) -> configure ->
 * start -> executing; flush keeps it executing and takes every buffer back;
 * stop makes it configurable again; release ends it. A call in the wrong
 * state, or with an index the caller does not hold, throws
 * IllegalStateException. Dequeues honour their time-outs (negative: no
 * limit) and answer INFO_TRY_AGAIN_LATER. INFO_OUTPUT_FORMAT_CHANGED comes
 * before the first output and before each change of picture size.
 *
 * Pictures come from the codec's picture source: each queued access unit
 * (not codec configuration) gives one picture of the configured size, with
 * its time and key-frame and end-of-stream flags. In buffer mode pictures
 * are written as NV12 (21) or I420 (19) at the stride and slice height the
 * control class sets; with a Surface, getOutputBuffer answers null and
 * releaseOutputBuffer(i, true) counts a rendered picture.
 *
 * Every public method is synchronized: feeding and draining run on two
 * threads. Knobs and counters live in com.morvu.platform.MediaCodecControl.
 */
public final class MediaCodec {
    public static final int BUFFER_FLAG_KEY_FRAME = 1;
    public static final int BUFFER_FLAG_CODEC_CONFIG = 2;
    public static final int BUFFER_FLAG_END_OF_STREAM = 4;
    public static final int INFO_TRY_AGAIN_LATER = -1;
    public static final int INFO_OUTPUT_FORMAT_CHANGED = -2;
    public static final int INFO_OUTPUT_BUFFERS_CHANGED = -3;

    public static final class BufferInfo {
        public int flags;
        public int offset;
        public long presentationTimeUs;
        public int size;

        public BufferInfo() {}

        public void set(int newOffset, int newSize, long newTimeUs, int newFlags) {
            offset = newOffset;
            size = newSize;
            presentationTimeUs = newTimeUs;
            flags = newFlags;
        }
    }

    private enum State { UNINITIALIZED, CONFIGURED, EXECUTING, RELEASED }

    /** One decoded picture waiting for an output buffer. */
    private static final class Picture {
        final long timeUs;
        final int flags;
        final int width;
        final int height;

        Picture(long timeUs, int flags, int width, int height) {
            this.timeUs = timeUs;
            this.flags = flags;
            this.width = width;
            this.height = height;
        }
    }

    private final String name;
    private State state = State.UNINITIALIZED;
    private Surface surface;
    private int width;
    private int height;
    private int colorFormat;
    private int stride;
    private int sliceHeight;
    private ByteBuffer[] inputBuffers = new ByteBuffer[0];
    private ByteBuffer[] outputBuffers = new ByteBuffer[0];
    private final ArrayDeque<Integer> freeInputs = new ArrayDeque<>();
    private final Set<Integer> heldInputs = new HashSet<>();
    private final ArrayDeque<Integer> freeOutputs = new ArrayDeque<>();
    private final Set<Integer> heldOutputs = new HashSet<>();
    private final ArrayDeque<Picture> pictures = new ArrayDeque<>();
    private MediaFormat outputFormat;
    private int announcedWidth;
    private int announcedHeight;
    private boolean buffersChangedPending;

    private MediaCodec(String name) { this.name = name; }

    public static MediaCodec createByCodecName(String name) {
        if (MediaCodecControl.isThrowing("createByCodecName"))
            throw new IllegalStateException("createByCodecName");
        if (name == null || !MediaCodecList.isKnownCodecName(name))
            throw new IllegalArgumentException("unknown codec " + name);
        return new MediaCodec(name);
    }

    public String getName() { return name; }

    private void knob(String call) {
        if (MediaCodecControl.isThrowing(call))
            throw new IllegalStateException(call + " (stand-in knob)");
    }

    private IllegalStateException refuse(String why) {
        MediaCodecControl.add("refused");
        return new IllegalStateException(why);
    }

    private void require(State wanted, String call) {
        if (state != wanted)
            throw refuse(call + " in state " + state);
    }

    public synchronized void configure(MediaFormat format, Surface surface, MediaCrypto crypto, int flags) {
        knob("configure");
        require(State.UNINITIALIZED, "configure");
        if (format == null)
            throw new IllegalArgumentException("no format");
        width = format.getInteger("width");
        height = format.getInteger("height");
        if (width <= 0 || height <= 0)
            throw new IllegalArgumentException("picture size " + width + "x" + height);
        this.surface = surface;
        colorFormat = surface != null ? 0x7F000789 : MediaCodecControl.colorFormat;
        stride = MediaCodecControl.stride;
        sliceHeight = MediaCodecControl.sliceHeight;
        int capacity = MediaCodecControl.inputBufferCapacity;
        if (capacity <= 0) {
            capacity = format.containsKey("max-input-size") ? format.getInteger("max-input-size") : 0;
            if (capacity <= 0)
                capacity = 1 << 20;
        }
        inputBuffers = new ByteBuffer[Math.max(1, MediaCodecControl.inputBufferCount)];
        for (int i = 0; i < inputBuffers.length; i++)
            inputBuffers[i] = ByteBuffer.allocateDirect(capacity);
        outputBuffers = new ByteBuffer[Math.max(1, MediaCodecControl.outputBufferCount)];
        MediaCodecControl.add("configure");
        state = State.CONFIGURED;
    }

    public synchronized void start() {
        knob("start");
        require(State.CONFIGURED, "start");
        state = State.EXECUTING;
        takeEverythingBack();
        announcedWidth = 0;
        announcedHeight = 0;
        outputFormat = null;
    }

    public synchronized void stop() {
        knob("stop");
        if (state != State.CONFIGURED && state != State.EXECUTING)
            throw refuse("stop in state " + state);
        MediaCodecControl.add("stop");
        takeEverythingBack();
        state = State.UNINITIALIZED;
        notifyAll();
    }

    public synchronized void flush() {
        knob("flush");
        require(State.EXECUTING, "flush");
        MediaCodecControl.add("flush");
        takeEverythingBack();
        notifyAll();
    }

    public synchronized void release() {
        knob("release");
        if (state == State.RELEASED)
            return;
        MediaCodecControl.add("release");
        takeEverythingBack();
        state = State.RELEASED;
        surface = null;
        notifyAll();
    }

    private void takeEverythingBack() {
        freeInputs.clear();
        heldInputs.clear();
        for (int i = 0; i < inputBuffers.length; i++)
            freeInputs.add(i);
        freeOutputs.clear();
        heldOutputs.clear();
        for (int i = 0; i < outputBuffers.length; i++)
            freeOutputs.add(i);
        pictures.clear();
    }

    public synchronized ByteBuffer[] getInputBuffers() {
        knob("getInputBuffers");
        require(State.EXECUTING, "getInputBuffers");
        return inputBuffers.clone();
    }

    public synchronized MediaFormat getOutputFormat() {
        knob("getOutputFormat");
        if (state != State.EXECUTING && state != State.CONFIGURED)
            throw refuse("getOutputFormat in state " + state);
        return outputFormat != null ? outputFormat.copy() : describe(width, height);
    }

    /** Waits on the codec's monitor until ready() or the time-out (negative: none). */
    private boolean await(long timeoutUs, java.util.function.BooleanSupplier ready, State wanted) {
        long deadline = System.nanoTime() + Math.max(0, timeoutUs) * 1000L;
        while (!ready.getAsBoolean()) {
            if (state != wanted)
                return false;
            if (timeoutUs == 0)
                return false;
            try {
                if (timeoutUs < 0) {
                    wait();
                } else {
                    long left = deadline - System.nanoTime();
                    if (left <= 0)
                        return false;
                    wait(left / 1000000L, (int) (left % 1000000L));
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return false;
            }
        }
        return true;
    }

    public synchronized int dequeueInputBuffer(long timeoutUs) {
        knob("dequeueInputBuffer");
        require(State.EXECUTING, "dequeueInputBuffer");
        if (!await(timeoutUs, () -> !freeInputs.isEmpty(), State.EXECUTING))
            return INFO_TRY_AGAIN_LATER;
        int index = freeInputs.poll();
        heldInputs.add(index);
        inputBuffers[index].clear();
        return index;
    }

    public synchronized void queueInputBuffer(int index, int offset, int size, long presentationTimeUs, int flags) {
        knob("queueInputBuffer");
        require(State.EXECUTING, "queueInputBuffer");
        if (!heldInputs.remove(index))
            throw refuse("queueInputBuffer: index " + index + " not held");
        ByteBuffer buffer = inputBuffers[index];
        if (offset < 0 || size < 0 || (long) offset + size > buffer.capacity()) {
            heldInputs.add(index);
            throw new IllegalArgumentException("queueInputBuffer: bytes " + offset + "+" + size);
        }
        freeInputs.add(index);
        if ((flags & BUFFER_FLAG_CODEC_CONFIG) == 0 && (size > 0 || (flags & BUFFER_FLAG_END_OF_STREAM) != 0))
            pictures.add(new Picture(presentationTimeUs, flags & (BUFFER_FLAG_KEY_FRAME | BUFFER_FLAG_END_OF_STREAM),
                                     width, height));
        notifyAll();
    }

    public synchronized int dequeueOutputBuffer(BufferInfo info, long timeoutUs) {
        knob("dequeueOutputBuffer");
        require(State.EXECUTING, "dequeueOutputBuffer");
        if (!await(timeoutUs, () -> !pictures.isEmpty() && !freeOutputs.isEmpty(), State.EXECUTING))
            return INFO_TRY_AGAIN_LATER;
        Picture picture = pictures.peek();
        if (picture.width != announcedWidth || picture.height != announcedHeight) {
            announcedWidth = picture.width;
            announcedHeight = picture.height;
            outputFormat = describe(picture.width, picture.height);
            return INFO_OUTPUT_FORMAT_CHANGED;
        }
        if (MediaCodecControl.outputBuffersChanged || buffersChangedPending) {
            MediaCodecControl.outputBuffersChanged = false;
            buffersChangedPending = false;
            return INFO_OUTPUT_BUFFERS_CHANGED;
        }
        pictures.poll();
        int index = freeOutputs.poll();
        heldOutputs.add(index);
        int size = 0;
        if (surface == null) {
            ByteBuffer out = writePicture(index, picture);
            size = out.limit();
        }
        info.set(0, size, picture.timeUs, picture.flags);
        return index;
    }

    public synchronized ByteBuffer getOutputBuffer(int index) {
        knob("getOutputBuffer");
        require(State.EXECUTING, "getOutputBuffer");
        if (surface != null || !heldOutputs.contains(index))
            return null;
        return outputBuffers[index];
    }

    public synchronized void releaseOutputBuffer(int index, boolean render) {
        knob("releaseOutputBuffer");
        require(State.EXECUTING, "releaseOutputBuffer");
        if (!heldOutputs.remove(index))
            throw refuse("releaseOutputBuffer: index " + index + " not held");
        freeOutputs.add(index);
        MediaCodecControl.add(render && surface != null ? "render" : "unrendered");
        notifyAll();
    }

    private MediaFormat describe(int w, int h) {
        MediaFormat format = MediaFormat.createVideoFormat("video/raw", w, h);
        format.setInteger("color-format", colorFormat);
        format.setInteger("stride", pitch(w));
        format.setInteger("slice-height", rows(h));
        format.setInteger("crop-left", 0);
        format.setInteger("crop-top", 0);
        format.setInteger("crop-right", w - 1);
        format.setInteger("crop-bottom", h - 1);
        return format;
    }

    private int pitch(int w) { return stride > 0 ? stride : w; }

    private int rows(int h) { return sliceHeight > 0 ? sliceHeight : h; }

    /** Writes a mid-grey picture in the configured layout into output buffer index. */
    private ByteBuffer writePicture(int index, Picture picture) {
        int pitch = pitch(picture.width);
        int rows = rows(picture.height);
        int lumaBytes = pitch * rows;
        int total = colorFormat == MediaCodecControl.COLOR_FormatYUV420Planar
            ? lumaBytes + 2 * ((pitch + 1) / 2) * ((rows + 1) / 2)
            : lumaBytes + pitch * ((rows + 1) / 2);
        ByteBuffer out = outputBuffers[index];
        if (out == null || out.capacity() < total)
            out = outputBuffers[index] = ByteBuffer.allocateDirect(total);
        out.clear();
        for (int i = 0; i < total; i++)
            out.put(i, (byte) 0x80);
        out.limit(total);
        return out;
    }
}
