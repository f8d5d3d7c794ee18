package android.media;

import java.io.ByteArrayOutputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;

/**
 * Stand-in for the platform's AudioTrack in streaming mode that behaves as
 * a device: a thread of its own consumes the written PCM in real time, at
 * the playback rate times the PlaybackParams speed, from a buffer of the
 * size given to the constructor; write blocks while the buffer is full.
 * pause keeps the buffered data, flush drops it (only when not playing),
 * stop plays out what is buffered, release ends the device.
 *
 * For tests it records the calls made on it (calls(), writes counted by
 * writeCount()), what it played with the volume applied (played()), and
 * when and at which speed each piece was played (marks()); writeWav saves
 * the played sound. The knobs are static: the minimum buffer size, the
 * native output rate, methods that throw, and an error code for writes.
 */
public class AudioTrack {
    public static final int PLAYSTATE_STOPPED = 1;
    public static final int PLAYSTATE_PAUSED = 2;
    public static final int PLAYSTATE_PLAYING = 3;
    public static final int ERROR_INVALID_OPERATION = -3;

    private static volatile int nativeOutputSampleRate = 48000;
    private static volatile int minBufferSize = 4096;
    private static volatile int writeError = 0;
    private static final Set<String> throwing = new HashSet<>();
    private static final List<AudioTrack> tracks = new ArrayList<>();

    /** Sets what getNativeOutputSampleRate answers (a negative value throws). */
    public static void setNativeOutputSampleRateForHost(int rate) { nativeOutputSampleRate = rate; }

    /** Sets what getMinBufferSize answers. */
    public static void setMinBufferSizeForHost(int size) { minBufferSize = size; }

    /** Makes every write answer this code without taking data (0: normal writes). */
    public static void setWriteErrorForHost(int code) { writeError = code; }

    /** Makes the named instance method (play, pause, flush, stop, release, ...) throw. */
    public static void setThrowingForHost(String method, boolean on) {
        synchronized (throwing) {
            if (on)
                throwing.add(method);
            else
                throwing.remove(method);
        }
    }

    /** Every track made so far, in order. */
    public static List<AudioTrack> tracksForHost() {
        synchronized (tracks) {
            return new ArrayList<>(tracks);
        }
    }

    /** Forgets the tracks made so far and resets the knobs. */
    public static void resetForHost() {
        synchronized (tracks) {
            tracks.clear();
        }
        synchronized (throwing) {
            throwing.clear();
        }
        nativeOutputSampleRate = 48000;
        minBufferSize = 4096;
        writeError = 0;
    }

    /** One piece played: wall-clock time (ns), played-byte offset, speed. */
    public static final class Mark {
        public final long nanos;
        public final long offset;
        public final float speed;

        Mark(long nanos, long offset, float speed) {
            this.nanos = nanos;
            this.offset = offset;
            this.speed = speed;
        }
    }

    private final List<String> calls = new ArrayList<>();
    private final int streamType;
    private final int sampleRate;
    private final int channelConfig;
    private final int audioFormat;
    private final int channels;
    private final int frameBytes;
    private final int bufferSize;
    private final byte[] ring;
    private int ringStart;
    private int ringUsed;
    private int playState = PLAYSTATE_STOPPED;
    private boolean stopping;
    private boolean released;
    private int playbackRate;
    private PlaybackParams params = new PlaybackParams();
    private float leftGain = 1.0f;
    private float rightGain = 1.0f;
    private long writes;
    private final ByteArrayOutputStream played = new ByteArrayOutputStream();
    private final List<Mark> marks = new ArrayList<>();
    private final int sessionId;
    private static int nextSessionId = 1;
    private final Thread device;

    public AudioTrack(int streamType, int sampleRateInHz, int channelConfig, int audioFormat,
                      int bufferSizeInBytes, int mode) {
        if (channelConfig != 4 && channelConfig != 12)
            throw new IllegalArgumentException("Unsupported channel configuration.");
        if (audioFormat != 2 && audioFormat != 3 && audioFormat != 4)
            throw new IllegalArgumentException("Unsupported audio encoding.");
        if (sampleRateInHz < 4000 || sampleRateInHz > 192000)
            throw new IllegalArgumentException(sampleRateInHz + "Hz is not a supported sample rate.");
        if (bufferSizeInBytes <= 0)
            throw new IllegalArgumentException("Invalid audio buffer size.");
        this.streamType = streamType;
        this.sampleRate = sampleRateInHz;
        this.playbackRate = sampleRateInHz;
        this.channelConfig = channelConfig;
        this.audioFormat = audioFormat;
        this.channels = channelConfig == 4 ? 1 : 2;
        this.frameBytes = channels * (audioFormat == 3 ? 1 : audioFormat == 4 ? 4 : 2);
        this.bufferSize = bufferSizeInBytes;
        this.ring = new byte[bufferSizeInBytes];
        synchronized (AudioTrack.class) {
            this.sessionId = nextSessionId++;
        }
        record("AudioTrack(" + streamType + "," + sampleRateInHz + "," + channelConfig + "," + audioFormat
               + "," + bufferSizeInBytes + "," + mode + ")");
        synchronized (tracks) {
            tracks.add(this);
        }
        device = new Thread(this::consume, "AudioTrack-device");
        device.setDaemon(true);
        device.start();
    }

    private synchronized void record(String call) { calls.add(call); }

    private static void maybeThrow(String method) {
        synchronized (throwing) {
            if (throwing.contains(method))
                throw new IllegalStateException(method + " refused");
        }
    }

    /** The calls made on this track so far, in order (writes not listed). */
    public synchronized List<String> calls() { return new ArrayList<>(calls); }

    public synchronized long writeCount() { return writes; }

    /** The bytes played so far, volume applied. */
    public synchronized byte[] played() { return played.toByteArray(); }

    public synchronized List<Mark> marks() { return new ArrayList<>(marks); }

    public int getChannelConfiguration() { return channelConfig; }

    public int getAudioFormat() { return audioFormat; }

    public int getBufferSizeInFrames() { return bufferSize / frameBytes; }

    public synchronized int getPlayState() { return playState; }

    public synchronized boolean isReleased() { return released; }

    public synchronized int getPlaybackHeadPosition() { return played.size() / frameBytes; }

    public static int getMinBufferSize(int sampleRateInHz, int channelConfig, int audioFormat) {
        return minBufferSize;
    }

    public static float getMaxVolume() { return 1.0f; }

    public static float getMinVolume() { return 0.0f; }

    public static int getNativeOutputSampleRate(int streamType) {
        int rate = nativeOutputSampleRate;
        if (rate < 0)
            throw new IllegalStateException("no output rate");
        return rate;
    }

    public synchronized void play() {
        maybeThrow("play");
        record("play");
        if (released)
            throw new IllegalStateException("play() called on uninitialized AudioTrack.");
        playState = PLAYSTATE_PLAYING;
        stopping = false;
        notifyAll();
    }

    public synchronized void pause() {
        maybeThrow("pause");
        record("pause");
        if (released)
            throw new IllegalStateException("pause() called on uninitialized AudioTrack.");
        playState = PLAYSTATE_PAUSED;
        notifyAll();
    }

    public synchronized void stop() {
        maybeThrow("stop");
        record("stop");
        if (released)
            throw new IllegalStateException("stop() called on uninitialized AudioTrack.");
        if (playState == PLAYSTATE_PLAYING)
            stopping = true;  // what is buffered still plays
        else
            playState = PLAYSTATE_STOPPED;
        notifyAll();
    }

    public synchronized void flush() {
        maybeThrow("flush");
        record("flush");
        if (released || playState == PLAYSTATE_PLAYING)
            return;  // the platform ignores a flush while playing
        ringStart = 0;
        ringUsed = 0;
        notifyAll();
    }

    public void release() {
        synchronized (this) {
            record("release");
            released = true;
            playState = PLAYSTATE_STOPPED;
            notifyAll();
        }
        maybeThrow("release");
    }

    public int write(byte[] audioData, int offsetInBytes, int sizeInBytes) {
        maybeThrow("write");
        if (audioData == null || offsetInBytes < 0 || sizeInBytes < 0
            || offsetInBytes + sizeInBytes > audioData.length)
            return -2;  // ERROR_BAD_VALUE
        synchronized (this) {
            writes++;
            if (released)
                return ERROR_INVALID_OPERATION;
            int error = writeError;
            if (error != 0)
                return error;
            int done = 0;
            while (done < sizeInBytes) {
                while (ringUsed == bufferSize && !released) {
                    try {
                        wait(100);
                    } catch (InterruptedException e) {
                        Thread.currentThread().interrupt();
                        return done;
                    }
                }
                if (released)
                    break;
                int end = (ringStart + ringUsed) % bufferSize;
                int n = Math.min(sizeInBytes - done, Math.min(bufferSize - ringUsed, bufferSize - end));
                System.arraycopy(audioData, offsetInBytes + done, ring, end, n);
                ringUsed += n;
                done += n;
                notifyAll();
            }
            return done;
        }
    }

    public synchronized int setStereoVolume(float leftGain, float rightGain) {
        maybeThrow("setStereoVolume");
        record("setStereoVolume(" + leftGain + "," + rightGain + ")");
        this.leftGain = Math.max(0.0f, Math.min(1.0f, leftGain));
        this.rightGain = Math.max(0.0f, Math.min(1.0f, rightGain));
        return 0;
    }

    public int getAudioSessionId() {
        maybeThrow("getAudioSessionId");
        return sessionId;
    }

    public synchronized PlaybackParams getPlaybackParams() {
        maybeThrow("getPlaybackParams");
        record("getPlaybackParams");
        return params;
    }

    public synchronized void setPlaybackParams(PlaybackParams params) {
        maybeThrow("setPlaybackParams");
        if (params == null)
            throw new IllegalArgumentException("params is null");
        record("setPlaybackParams(" + params.getSpeed() + ")");
        this.params = params;
        notifyAll();
    }

    public int getStreamType() { return streamType; }

    public int getSampleRate() { return sampleRate; }

    public synchronized int getPlaybackRate() { return playbackRate; }

    public synchronized int setPlaybackRate(int sampleRateInHz) {
        maybeThrow("setPlaybackRate");
        record("setPlaybackRate(" + sampleRateInHz + ")");
        if (sampleRateInHz <= 0)
            return -2;
        playbackRate = sampleRateInHz;
        return 0;
    }

    // The device: every few milliseconds it plays what the elapsed time at
    // the current rate and speed allows, in whole frames.
    private void consume() {
        long last = System.nanoTime();
        double owed = 0;  // frames due but not yet played
        while (true) {
            synchronized (this) {
                if (released)
                    return;
                long now = System.nanoTime();
                if (playState != PLAYSTATE_PLAYING || ringUsed == 0) {
                    if (playState == PLAYSTATE_PLAYING && stopping) {
                        playState = PLAYSTATE_STOPPED;
                        stopping = false;
                    }
                    owed = 0;
                    last = now;
                    try {
                        wait(5);
                    } catch (InterruptedException e) {
                        return;
                    }
                    continue;
                }
                float speed = params.getSpeed();
                owed += (now - last) / 1e9 * playbackRate * speed;
                last = now;
                int frames = (int) Math.min(owed, ringUsed / frameBytes);
                if (frames > 0) {
                    owed -= frames;
                    marks.add(new Mark(now, played.size(), speed));
                    playOut(frames * frameBytes);
                    notifyAll();
                } else if (ringUsed < frameBytes) {
                    owed = 0;  // a partial frame waits for its rest
                }
            }
            try {
                Thread.sleep(2);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    private void playOut(int bytes) {
        int sampleBytes = frameBytes / channels;
        byte[] out = new byte[bytes];
        for (int i = 0; i < bytes; i++)
            out[i] = ring[(ringStart + i) % bufferSize];
        ringStart = (ringStart + bytes) % bufferSize;
        ringUsed -= bytes;
        if (sampleBytes == 2) {
            for (int i = 0; i + 1 < bytes; i += 2) {
                float gain = ((i / 2) % channels == 0) ? leftGain : rightGain;
                if (gain == 1.0f)
                    continue;
                int s = (short) ((out[i] & 0xff) | (out[i + 1] << 8));
                s = Math.round(s * gain);
                out[i] = (byte) s;
                out[i + 1] = (byte) (s >> 8);
            }
        }
        played.write(out, 0, bytes);
    }

    /** Writes what was played as a WAV file (16-bit or 8-bit PCM). */
    public void writeWav(String path) throws IOException {
        byte[] data = played();
        int bits = (frameBytes / channels) * 8;
        try (FileOutputStream f = new FileOutputStream(path)) {
            f.write(new byte[] {'R', 'I', 'F', 'F'});
            le32(f, 36 + data.length);
            f.write(new byte[] {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
            le32(f, 16);
            le16(f, 1);
            le16(f, channels);
            le32(f, sampleRate);
            le32(f, sampleRate * frameBytes);
            le16(f, frameBytes);
            le16(f, bits);
            f.write(new byte[] {'d', 'a', 't', 'a'});
            le32(f, data.length);
            f.write(data);
        }
    }

    private static void le32(FileOutputStream f, int v) throws IOException {
        f.write(new byte[] {(byte) v, (byte) (v >> 8), (byte) (v >> 16), (byte) (v >> 24)});
    }

    private static void le16(FileOutputStream f, int v) throws IOException {
        f.write(new byte[] {(byte) v, (byte) (v >> 8)});
    }
}
