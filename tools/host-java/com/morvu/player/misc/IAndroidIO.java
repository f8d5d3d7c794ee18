package com.morvu.player.misc;

import java.io.IOException;

/** The host's I/O object behind the "androidio:" protocol. */
public interface IAndroidIO {
    /** Opens the URL (without its protocol prefix): 0 or a negative error. */
    int open(String url) throws IOException;

    /** Reads up to size bytes into buffer: the count, 0 at the end, or a negative error. */
    int read(byte[] buffer, int size) throws IOException;

    /** Seeks (offset, origin as in lseek, or the size query): the new position or a negative error. */
    long seek(long offset, int whence) throws IOException;

    int close() throws IOException;
}
