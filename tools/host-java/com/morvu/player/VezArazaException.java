package com.morvu.player;

/** A failure reported by the player library. */
public class VezArazaException extends Exception {
    public VezArazaException() { super(); }

    public VezArazaException(String message) { super(message); }
}
