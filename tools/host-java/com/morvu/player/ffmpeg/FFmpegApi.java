package com.morvu.player.ffmpeg;

/** Helpers of the player library's media framework. */
public final class FFmpegApi {
    private FFmpegApi() {}

    /** Base64 of the bytes, as the media framework encodes it. */
    public static native String av_base64_encode(byte[] in);
}
