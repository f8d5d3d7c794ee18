package android.media;

import java.nio.ByteBuffer;
import java.util.HashMap;
import java.util.Map;

/** Stand-in for the platform's MediaFormat: the members native code binds. */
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

    public synchronized int getInteger(String name) {
        Object v = map.get(name);
        if (!(v instanceof Integer))
            throw new NullPointerException("no integer " + name);
        return (Integer) v;
    }

    public synchronized void setInteger(String name, int value) { map.put(name, value); }

    public synchronized void setByteBuffer(String name, ByteBuffer bytes) { map.put(name, bytes); }
}
