package com.morvu.platform;

import java.nio.ByteBuffer;

/**
 * The native decoding helper of the MediaCodec stand-in (a library over
 * FFmpeg of its own). A decoder handle is used by one thread at a time;
 * a frame handle is freed by whoever took it.
 */
public final class DecoderHelper {
    private DecoderHelper() {}

    private static boolean loaded;

    /** Loads the helper library once; false when it cannot be found. */
    public static synchronized boolean load() {
        if (!loaded) {
            try {
                String path = System.getProperty("morvu.mediacodec.helper");
                if (path != null && !path.isEmpty())
                    System.load(path);
                else
                    System.loadLibrary("morvu_mediacodec_helper");
                loaded = true;
            } catch (UnsatisfiedLinkError e) {
                System.err.println("MediaCodec stand-in: " + e.getMessage());
            }
        }
        return loaded;
    }

    /** A decoder for a MIME type configured by its codec data; throws when it cannot be made. */
    public static native long open(String mime, byte[] csd0, byte[] csd1);

    /** Decodes size bytes of one input buffer: 0 or a negative error. End of stream (flag 4) drains. */
    public static native int decode(long decoder, byte[] data, int size, long ptsUs, int flags);

    /** The next picture (info: pts, width, height, key frame), or 0. */
    public static native long nextFrame(long decoder, long[] info);

    /** Writes a picture as I420 (19) or NV12 (21) at the given layout: bytes written, or -1. */
    public static native int write(long frame, ByteBuffer out, int colorFormat, int pitch, int rows);

    /** The picture as tightly packed I420 bytes. */
    public static native byte[] planes(long frame);

    /**
     * Draws a picture, turned by 0, 90, 180 or 270 degrees, into the Surface's window as its
     * codec producer: 0, or a negative value when it cannot.
     */
    public static native int render(long frame, android.view.Surface surface, int rotationDegrees);

    public static native void freeFrame(long frame);

    /** Drops every picture and every byte the decoder holds. */
    public static native void reset(long decoder);

    public static native void close(long decoder);
}
