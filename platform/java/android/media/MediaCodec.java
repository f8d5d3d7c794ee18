package android.media;

import android.view.Surface;
import com.morvu.platform.DecoderHelper;
import com.morvu.platform.MediaCodecControl;
import java.nio.ByteBuffer;
import java.util.ArrayDeque;
import java.util.HashMap;
import java.util.HashSet;
import java.util.Map;
import java.util.Set;

/**
 * Stand-in for the platform's MediaCodec that really decodes, through the
 * native helper of com.morvu.platform.DecoderHelper.
 *
 * States: createByCodecName (names of MediaCodecList; others throw) ->
 * configure -> start -> executing; flush keeps it executing and takes every
 * buffer back; stop makes it configurable again; release ends it. A call in
 * the wrong state, or with an index the caller does not hold, throws
 * IllegalStateException. Dequeues honour their time-outs (negative: no
 * limit) and answer INFO_TRY_AGAIN_LATER. INFO_OUTPUT_FORMAT_CHANGED comes
 * before the first output and before each change of picture size.
 *
 * "csd-0"/"csd-1" configure the decoder; key-frame and end-of-stream flags
 * pass through. A worker thread decodes the queued input. In buffer mode
 * pictures are written as I420 (19) or, for any other colour format, NV12
 * at the stride and slice height of MediaCodecControl; with a Surface, getOutputBuffer answers null
 * and each picture is kept until releaseOutputBuffer(i, true) draws it into the Surface's
 * window, turned by the format's "rotation-degrees" (false drops it).
 *
 * Locking: the codec's monitor guards the state, the buffers and the
 * queues; decodeLock guards the native decoder. The monitor may be held
 * while decodeLock is taken (flush, stop, release), never the other way.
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

    private static final class Input {
        final byte[] data;
        final long timeUs;
        final int flags;

        Input(byte[] data, long timeUs, int flags) {
            this.data = data;
            this.timeUs = timeUs;
            this.flags = flags;
        }
    }

    /** One decoded picture (frame 0: the end of the stream). */
    private static final class Picture {
        final long timeUs;
        final int flags;
        final int width;
        final int height;
        long frame;

        Picture(long timeUs, int flags, int width, int height, long frame) {
            this.timeUs = timeUs;
            this.flags = flags;
            this.width = width;
            this.height = height;
            this.frame = frame;
        }
    }

    private final String name;
    private final Object decodeLock = new Object();
    private State state = State.UNINITIALIZED;
    private long decoder;               // guarded by decodeLock once executing
    private volatile int generation;    // changes at flush, stop and release
    private Thread worker;
    private Surface surface;
    private String mime;
    private int width;
    private int height;
    private int colorFormat;
    private int rotationDegrees;        // surface output only
    private int strideKnob;
    private int sliceKnob;
    private int reportedSliceKnob;
    private ByteBuffer[] inputBuffers = new ByteBuffer[0];
    private ByteBuffer[] outputBuffers = new ByteBuffer[0];
    private final ArrayDeque<Integer> freeInputs = new ArrayDeque<>();
    private final Set<Integer> heldInputs = new HashSet<>();
    private final ArrayDeque<Integer> freeOutputs = new ArrayDeque<>();
    private final Map<Integer, Picture> heldOutputs = new HashMap<>();
    private final ArrayDeque<Input> inputs = new ArrayDeque<>();
    private final ArrayDeque<Picture> pictures = new ArrayDeque<>();
    private MediaFormat outputFormat;
    private int announcedWidth;
    private int announcedHeight;
    private boolean endQueued;
    // Decoding-order output: the times of the queued pictures in queue order,
    // and decoded pictures waiting for their turn.
    private boolean decodeOrder;
    private final ArrayDeque<Long> queuedTimes = new ArrayDeque<>();
    private final Map<Long, Picture> early = new HashMap<>();

    private MediaCodec(String name) { this.name = name; }

    public static MediaCodec createByCodecName(String name) {
        if (MediaCodecControl.isThrowing("createByCodecName"))
            throw new IllegalStateException("createByCodecName (stand-in knob)");
        if (name == null || !MediaCodecList.isKnownCodecName(name))
            throw new IllegalArgumentException("unknown codec " + name);
        return new MediaCodec(name);
    }

    public String getName() { return name; }

    private static void knob(String call) {
        if (MediaCodecControl.isThrowing(call))
            throw new IllegalStateException(call + " (stand-in knob)");
    }

    private static IllegalStateException refuse(String why) {
        MediaCodecControl.add("refused");
        return new IllegalStateException(why);
    }

    private void require(State wanted, String call) {
        if (state != wanted)
            throw refuse(call + " in state " + state);
    }

    private static byte[] bytesOf(MediaFormat format, String key) {
        ByteBuffer b = format.getByteBuffer(key);
        if (b == null)
            return null;
        ByteBuffer view = b.duplicate();
        view.position(0);
        byte[] out = new byte[view.limit()];
        view.get(out);
        return out;
    }

    public synchronized void configure(MediaFormat format, Surface surface, MediaCrypto crypto, int flags) {
        knob("configure");
        require(State.UNINITIALIZED, "configure");
        if (format == null)
            throw new IllegalArgumentException("no format");
        int w = format.getInteger("width");
        int h = format.getInteger("height");
        if (w <= 0 || h <= 0)
            throw new IllegalArgumentException("picture size " + w + "x" + h);
        String m = format.getString("mime");
        if (m == null)
            m = MediaCodecList.mimeOf(name);
        if (!DecoderHelper.load())
            throw new IllegalStateException("the decoding helper library is missing");
        long d = DecoderHelper.open(m, bytesOf(format, "csd-0"), bytesOf(format, "csd-1"));
        decodeOrder = MediaCodecControl.decodeOrderOutput;
        mime = m;
        width = w;
        height = h;
        this.surface = surface;
        rotationDegrees = surface != null && format.containsKey("rotation-degrees")
            ? format.getInteger("rotation-degrees") : 0;
        colorFormat = surface != null ? 0x7F000789 : MediaCodecControl.colorFormat;
        strideKnob = MediaCodecControl.stride;
        sliceKnob = MediaCodecControl.sliceHeight;
        reportedSliceKnob = MediaCodecControl.reportedSliceHeight;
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
        synchronized (decodeLock) {
            decoder = d;
        }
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
        generation++;
        worker = new Thread(this::decodeLoop, "MediaCodec-" + name);
        worker.setDaemon(true);
        worker.start();
    }

    /** Ends the worker and the native decoder; back to the state given. */
    private void shutDown(State next) {
        Thread t;
        synchronized (this) {
            generation++;
            takeEverythingBack();
            state = next;
            t = worker;
            worker = null;
            notifyAll();
        }
        if (t != null && t != Thread.currentThread()) {
            try {
                t.join();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        synchronized (decodeLock) {
            if (decoder != 0)
                DecoderHelper.close(decoder);
            decoder = 0;
        }
    }

    public void stop() {
        synchronized (this) {
            knob("stop");
            if (state != State.CONFIGURED && state != State.EXECUTING)
                throw refuse("stop in state " + state);
            MediaCodecControl.add("stop");
        }
        shutDown(State.UNINITIALIZED);
    }

    public void flush() {
        synchronized (this) {
            knob("flush");
            require(State.EXECUTING, "flush");
            MediaCodecControl.add("flush");
            generation++;
            takeEverythingBack();
            synchronized (decodeLock) {
                if (decoder != 0)
                    DecoderHelper.reset(decoder);
            }
            notifyAll();
        }
        MediaCodecControl.awaitFlushRelease();
    }

    public void release() {
        synchronized (this) {
            knob("release");
            if (state == State.RELEASED)
                return;
            MediaCodecControl.add("release");
        }
        shutDown(State.RELEASED);
        synchronized (this) {
            surface = null;
        }
    }

    private static void freePicture(Picture p) {
        if (p != null && p.frame != 0) {
            DecoderHelper.freeFrame(p.frame);
            p.frame = 0;
        }
    }

    private void takeEverythingBack() {
        freeInputs.clear();
        heldInputs.clear();
        for (int i = 0; i < inputBuffers.length; i++)
            freeInputs.add(i);
        freeOutputs.clear();
        for (Picture p : heldOutputs.values())
            freePicture(p);
        heldOutputs.clear();
        for (int i = 0; i < outputBuffers.length; i++)
            freeOutputs.add(i);
        for (Picture p : pictures)
            freePicture(p);
        pictures.clear();
        inputs.clear();
        endQueued = false;
        queuedTimes.clear();
        for (Picture p : early.values())
            freePicture(p);
        early.clear();
    }

    /** The worker: decodes queued input of its generation into pictures. */
    private void decodeLoop() {
        long[] info = new long[4];
        for (;;) {
            Input in;
            synchronized (this) {
                while (state == State.EXECUTING && worker == Thread.currentThread() && inputs.isEmpty()) {
                    try {
                        wait();
                    } catch (InterruptedException e) {
                        return;
                    }
                }
                if (state != State.EXECUTING || worker != Thread.currentThread())
                    return;
                in = inputs.poll();
            }
            final int taken = generation;
            ArrayDeque<Picture> made = new ArrayDeque<>();
            synchronized (decodeLock) {
                if (generation != taken || decoder == 0)
                    continue;
                DecoderHelper.decode(decoder, in.data, in.data.length, in.timeUs, in.flags);
                long frame;
                while ((frame = DecoderHelper.nextFrame(decoder, info)) != 0)
                    made.add(new Picture(info[0], info[3] != 0 ? BUFFER_FLAG_KEY_FRAME : 0, (int) info[1],
                                         (int) info[2], frame));
            }
            synchronized (this) {
                if (generation != taken) {
                    for (Picture p : made)
                        freePicture(p);
                    continue;
                }
                if (decodeOrder)
                    handOutInDecodingOrder(made, (in.flags & BUFFER_FLAG_END_OF_STREAM) != 0);
                else
                    pictures.addAll(made);
                if ((in.flags & BUFFER_FLAG_END_OF_STREAM) != 0) {
                    int w = made.isEmpty() ? (announcedWidth > 0 ? announcedWidth : width) : made.peekLast().width;
                    int h = made.isEmpty() ? (announcedHeight > 0 ? announcedHeight : height) : made.peekLast().height;
                    pictures.add(new Picture(in.timeUs, BUFFER_FLAG_END_OF_STREAM, w, h, 0));
                }
                notifyAll();
            }
        }
    }

    /**
     * Passes decoded pictures on in the order their access units were
     * queued (a picture waits for those queued before it); at the end of
     * the stream whatever waits goes out in that order.
     */
    private void handOutInDecodingOrder(ArrayDeque<Picture> made, boolean end) {
        for (Picture p : made) {
            Picture old = early.put(p.timeUs, p);
            if (old != null)
                freePicture(old);
        }
        while (!queuedTimes.isEmpty() && (early.containsKey(queuedTimes.peek()) || end)) {
            Picture p = early.remove(queuedTimes.poll());
            if (p != null)
                pictures.add(p);
        }
        if (end) {
            for (Picture p : early.values())
                pictures.add(p);
            early.clear();
        }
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
    private boolean await(long timeoutUs, java.util.function.BooleanSupplier ready) {
        final int gen = generation;
        long deadline = System.nanoTime() + Math.max(0, timeoutUs) * 1000L;
        while (!ready.getAsBoolean()) {
            if (state != State.EXECUTING || generation != gen || timeoutUs == 0)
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

    public int dequeueInputBuffer(long timeoutUs) {
        MediaCodecControl.awaitInputRelease();
        return dequeueInputBufferNow(timeoutUs);
    }

    private synchronized int dequeueInputBufferNow(long timeoutUs) {
        knob("dequeueInputBuffer");
        require(State.EXECUTING, "dequeueInputBuffer");
        if (!await(timeoutUs, () -> !freeInputs.isEmpty()))
            return INFO_TRY_AGAIN_LATER;
        int index = freeInputs.poll();
        heldInputs.add(index);
        inputBuffers[index].clear();
        return index;
    }

    public synchronized void queueInputBuffer(int index, int offset, int size, long presentationTimeUs, int flags) {
        knob("queueInputBuffer");
        require(State.EXECUTING, "queueInputBuffer");
        if (!heldInputs.contains(index))
            throw refuse("queueInputBuffer: index " + index + " not held");
        ByteBuffer buffer = inputBuffers[index];
        if (offset < 0 || size < 0 || (long) offset + size > buffer.capacity())
            throw new IllegalArgumentException("queueInputBuffer: bytes " + offset + "+" + size);
        if (endQueued)
            throw refuse("queueInputBuffer after the end of the stream");
        heldInputs.remove(index);
        freeInputs.add(index);
        byte[] data = new byte[size];
        ByteBuffer view = buffer.duplicate();
        view.clear();
        view.position(offset);
        view.get(data);
        // Codec configuration (parameter sets) goes to the decoder like any
        // other input; it makes no picture.
        inputs.add(new Input(data, presentationTimeUs, flags & ~BUFFER_FLAG_CODEC_CONFIG));
        if (decodeOrder && (flags & BUFFER_FLAG_CODEC_CONFIG) == 0 && size > 0)
            queuedTimes.add(presentationTimeUs);
        endQueued = (flags & BUFFER_FLAG_END_OF_STREAM) != 0;
        notifyAll();
    }

    public synchronized int dequeueOutputBuffer(BufferInfo info, long timeoutUs) {
        knob("dequeueOutputBuffer");
        require(State.EXECUTING, "dequeueOutputBuffer");
        if (!await(timeoutUs, () -> !pictures.isEmpty() && !freeOutputs.isEmpty()))
            return INFO_TRY_AGAIN_LATER;
        Picture picture = pictures.peek();
        if (picture.width != announcedWidth || picture.height != announcedHeight) {
            announcedWidth = picture.width;
            announcedHeight = picture.height;
            outputFormat = describe(picture.width, picture.height);
            return INFO_OUTPUT_FORMAT_CHANGED;
        }
        if (MediaCodecControl.outputBuffersChanged) {
            MediaCodecControl.outputBuffersChanged = false;
            return INFO_OUTPUT_BUFFERS_CHANGED;
        }
        pictures.poll();
        int index = freeOutputs.poll();
        int size = 0;
        if (surface == null && picture.frame != 0) {
            int pitch = Math.max(strideKnob, picture.width);
            int rows = Math.max(sliceKnob, picture.height);
            int chroma = colorFormat == MediaCodecControl.COLOR_FormatYUV420Planar
                ? 2 * ((pitch + 1) / 2) * ((rows + 1) / 2) : pitch * ((rows + 1) / 2);
            int total = pitch * rows + chroma;
            ByteBuffer out = outputBuffers[index];
            if (out == null || out.capacity() < total)
                out = outputBuffers[index] = ByteBuffer.allocateDirect(total);
            out.clear();
            // Colour formats other than I420 are laid out as NV12 (a host may
            // set an unknown one to see how the player copes).
            int layout = colorFormat == MediaCodecControl.COLOR_FormatYUV420Planar
                ? MediaCodecControl.COLOR_FormatYUV420Planar : MediaCodecControl.COLOR_FormatYUV420SemiPlanar;
            size = Math.max(0, DecoderHelper.write(picture.frame, out, layout, pitch, rows));
            out.limit(size);
            if (size > 0)
                MediaCodecControl.output(picture.timeUs);
            freePicture(picture);
        }
        heldOutputs.put(index, picture);
        info.set(0, size, picture.timeUs, picture.flags);
        return index;
    }

    public synchronized ByteBuffer getOutputBuffer(int index) {
        knob("getOutputBuffer");
        require(State.EXECUTING, "getOutputBuffer");
        if (surface != null || !heldOutputs.containsKey(index))
            return null;
        return outputBuffers[index];
    }

    public synchronized void releaseOutputBuffer(int index, boolean render) {
        knob("releaseOutputBuffer");
        require(State.EXECUTING, "releaseOutputBuffer");
        Picture picture = heldOutputs.remove(index);
        if (picture == null)
            throw refuse("releaseOutputBuffer: index " + index + " not held");
        freeOutputs.add(index);
        MediaCodecControl.add(render && surface != null ? "render" : "unrendered");
        MediaCodecControl.released(picture.timeUs, render && surface != null);
        if (render && surface != null && picture.frame != 0
            && DecoderHelper.render(picture.frame, surface, rotationDegrees) == 0)
            MediaCodecControl.rendered(picture.timeUs);
        freePicture(picture);
        notifyAll();
    }

    private MediaFormat describe(int w, int h) {
        MediaFormat format = MediaFormat.createVideoFormat(mime != null ? mime : "video/raw", w, h);
        format.setInteger("color-format", colorFormat);
        format.setInteger("stride", strideKnob >= 0 ? strideKnob : w);
        format.setInteger("slice-height", reportedSliceKnob >= 0 ? reportedSliceKnob : sliceKnob >= 0 ? sliceKnob : h);
        format.setInteger("crop-left", 0);
        format.setInteger("crop-top", 0);
        format.setInteger("crop-right", w - 1);
        format.setInteger("crop-bottom", h - 1);
        return format;
    }
}
