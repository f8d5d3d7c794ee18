package android.media;

import java.util.ArrayList;
import java.util.List;

/**
 * Stand-in for the platform's AudioTrack. For now it records the calls
 * made on it (calls()) and answers getNativeOutputSampleRate and
 * getMinBufferSize from values a test sets; it plays nothing.
 */
public class AudioTrack {
    public static final int PLAYSTATE_STOPPED = 1;
    public static final int PLAYSTATE_PAUSED = 2;
    public static final int PLAYSTATE_PLAYING = 3;

    private static volatile int nativeOutputSampleRate = 48000;
    private static volatile int minBufferSize = 4096;

    /** Sets what getNativeOutputSampleRate answers (a negative value throws). */
    public static void setNativeOutputSampleRateForHost(int rate) { nativeOutputSampleRate = rate; }

    /** Sets what getMinBufferSize answers. */
    public static void setMinBufferSizeForHost(int size) { minBufferSize = size; }

    private final List<String> calls = new ArrayList<>();
    private final int streamType;
    private final int sampleRate;
    private int playbackRate;
    private PlaybackParams params = new PlaybackParams();
    private final int sessionId;
    private static int nextSessionId = 1;

    public AudioTrack(int streamType, int sampleRateInHz, int channelConfig, int audioFormat,
                      int bufferSizeInBytes, int mode) {
        this.streamType = streamType;
        this.sampleRate = sampleRateInHz;
        this.playbackRate = sampleRateInHz;
        synchronized (AudioTrack.class) {
            this.sessionId = nextSessionId++;
        }
        record("AudioTrack(" + streamType + "," + sampleRateInHz + "," + channelConfig + "," + audioFormat
               + "," + bufferSizeInBytes + "," + mode + ")");
    }

    private synchronized void record(String call) { calls.add(call); }

    /** The calls made on this track so far, in order. */
    public synchronized List<String> calls() { return new ArrayList<>(calls); }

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

    public void play() { record("play"); }

    public void pause() { record("pause"); }

    public void stop() { record("stop"); }

    public void flush() { record("flush"); }

    public void release() { record("release"); }

    public int write(byte[] audioData, int offsetInBytes, int sizeInBytes) {
        record("write(" + offsetInBytes + "," + sizeInBytes + ")");
        return sizeInBytes;
    }

    public int setStereoVolume(float leftGain, float rightGain) {
        record("setStereoVolume(" + leftGain + "," + rightGain + ")");
        return 0;
    }

    public int getAudioSessionId() { return sessionId; }

    public synchronized PlaybackParams getPlaybackParams() {
        record("getPlaybackParams");
        return params;
    }

    public synchronized void setPlaybackParams(PlaybackParams params) {
        if (params == null)
            throw new IllegalArgumentException("params is null");
        record("setPlaybackParams(" + params.getSpeed() + ")");
        this.params = params;
    }

    public int getStreamType() { return streamType; }

    public int getSampleRate() { return sampleRate; }

    public synchronized int getPlaybackRate() { return playbackRate; }

    public synchronized int setPlaybackRate(int sampleRateInHz) {
        record("setPlaybackRate(" + sampleRateInHz + ")");
        playbackRate = sampleRateInHz;
        return 0;
    }
}
