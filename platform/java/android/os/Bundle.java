package android.os;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.Map;
import java.util.Set;

/**
 * Stand-in for the platform's Bundle: a typed map. A getter of an absent
 * key, or of a key that holds another type, answers its default (or null).
 */
public class Bundle {
    private final Map<String, Object> map = new LinkedHashMap<>();

    public Bundle() {}

    public synchronized int getInt(String key, int defaultValue) {
        Object v = map.get(key);
        return (v instanceof Integer) ? (Integer) v : defaultValue;
    }

    public int getInt(String key) { return getInt(key, 0); }

    public synchronized void putInt(String key, int value) { map.put(key, value); }

    public synchronized String getString(String key) {
        Object v = map.get(key);
        return (v instanceof String) ? (String) v : null;
    }

    public synchronized void putString(String key, String value) { map.put(key, value); }

    public synchronized void putParcelableArrayList(String key, ArrayList<?> value) { map.put(key, value); }

    public synchronized ArrayList<?> getParcelableArrayList(String key) {
        Object v = map.get(key);
        return (v instanceof ArrayList) ? (ArrayList<?>) v : null;
    }

    public synchronized long getLong(String key) {
        Object v = map.get(key);
        return (v instanceof Long) ? (Long) v : 0L;
    }

    public synchronized void putLong(String key, long value) { map.put(key, value); }

    public synchronized boolean containsKey(String key) { return map.containsKey(key); }

    public synchronized Set<String> keySet() { return new java.util.LinkedHashSet<>(map.keySet()); }

    public synchronized int size() { return map.size(); }

    /** The simple class name of the value under key ("Integer", "Long", "String", ...), or null. */
    public synchronized String typeOf(String key) {
        Object v = map.get(key);
        return v == null ? null : v.getClass().getSimpleName();
    }

    @Override
    public synchronized String toString() { return "Bundle" + map; }
}
