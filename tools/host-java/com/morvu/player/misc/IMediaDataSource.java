package com.morvu.player.misc;

import java.io.IOException;

/** A data source of the host: random reads over a sized stream. */
public interface IMediaDataSource {
    /** Reads up to size bytes at position into buffer[offset..]; -1 at the end. */
    int readAt(long position, byte[] buffer, int offset, int size) throws IOException;

    /** The size in bytes, or -1 when unknown. */
    long getSize() throws IOException;

    void close() throws IOException;
}
