/* Test variant: the platform stand-in without flush(). */
package android.media;

import android.view.Surface;
import java.nio.ByteBuffer;

/** Stand-in for the platform's MediaCodec: the members native code binds. */
public final class MediaCodec {
    public static final class BufferInfo {
        public int flags;
        public int offset;
        public long presentationTimeUs;
        public int size;

        public BufferInfo() {}
    }

    private final String name;

    private MediaCodec(String name) { this.name = name; }

    public static MediaCodec createByCodecName(String name) { return new MediaCodec(name); }

    public void configure(MediaFormat format, Surface surface, MediaCrypto crypto, int flags) {}

    public MediaFormat getOutputFormat() { return new MediaFormat(); }

    public ByteBuffer[] getInputBuffers() { return new ByteBuffer[0]; }

    public ByteBuffer getOutputBuffer(int index) { return null; }

    public int dequeueInputBuffer(long timeoutUs) { return -1; }

    public void queueInputBuffer(int index, int offset, int size, long presentationTimeUs, int flags) {}

    public int dequeueOutputBuffer(BufferInfo info, long timeoutUs) { return -1; }

    public void releaseOutputBuffer(int index, boolean render) {}

    public void start() {}

    public void stop() {}


    public void release() {}
}
