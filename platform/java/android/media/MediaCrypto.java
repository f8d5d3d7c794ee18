package android.media;

/** Stand-in for the platform's MediaCrypto: a shell. */
public final class MediaCrypto {
    public MediaCrypto() {}
}
