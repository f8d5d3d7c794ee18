package android.media;

/** Stand-in for the platform's PlaybackParams: a speed and a pitch. */
public final class PlaybackParams {
    private float speed = 1.0f;
    private float pitch = 1.0f;

    public PlaybackParams() {}

    public PlaybackParams setSpeed(float speed) {
        this.speed = speed;
        return this;
    }

    public float getSpeed() { return speed; }

    public PlaybackParams setPitch(float pitch) {
        this.pitch = pitch;
        return this;
    }

    public float getPitch() { return pitch; }
}
