package android.media;

import java.nio.ByteBuffer;
import java.util.HashMap;
import java.util.Map;

/**
 * Stand-in for the platform's MediaFormat: a map of keys to values; reading
 * an integer the format lacks throws, as on the platform.
 */
public final class MediaFormat {
    private final Map<String, Object> map = new HashMap<>();

    public MediaFormat() {}

    public static MediaFormat createVideoFormat(String mime, int width, int height) {
        MediaFormat format = new MediaFormat();
        format.map.put("mime", mime);
        format.map.put("width", width);
        format.map.put("height", height);
        return format;
    }

    public synchronized boolean containsKey(String name) { return map.containsKey(name); }

    public synchronized int getInteger(String name) {
        Object v = map.get(name);
        if (!(v instanceof Integer))
            throw new NullPointerException("no integer " + name);
        return (Integer) v;
    }

    public synchronized void setInteger(String name, int value) { map.put(name, value); }

    public synchronized String getString(String name) {
        Object v = map.get(name);
        return v instanceof String ? (String) v : null;
    }

    public synchronized void setByteBuffer(String name, ByteBuffer bytes) { map.put(name, bytes); }

    public synchronized ByteBuffer getByteBuffer(String name) {
        Object v = map.get(name);
        return v instanceof ByteBuffer ? (ByteBuffer) v : null;
    }

    /** A copy with the same keys (buffers shared). */
    synchronized MediaFormat copy() {
        MediaFormat format = new MediaFormat();
        format.map.putAll(map);
        return format;
    }

    @Override
    public synchronized String toString() { return map.toString(); }
}
