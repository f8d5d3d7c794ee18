package com.morvu.test;

import com.morvu.player.misc.IAndroidIO;
import java.util.ArrayList;
import java.util.List;

/** An IAndroidIO whose read answers are scripted: each read takes the next count. */
public class ScriptedIO implements IAndroidIO {
    public final List<String> calls = new ArrayList<>();
    public final List<Integer> capacities = new ArrayList<>();
    public int[] counts = new int[0];
    public boolean throwOnRead;
    private int next;

    public int open(String url) {
        calls.add("open " + url);
        return 0;
    }

    public int read(byte[] buffer, int size) {
        capacities.add(buffer.length);
        calls.add("read " + size);
        if (throwOnRead)
            throw new IllegalStateException("read throws");
        int n = next < counts.length ? counts[next++] : size;
        for (int i = 0; i < Math.min(n, buffer.length); i++)
            buffer[i] = (byte) (i + 1);
        return n;
    }

    public long seek(long offset, int whence) {
        calls.add("seek " + offset + " " + whence);
        return offset;
    }

    public int close() {
        calls.add("close");
        return 0;
    }
}
