package com.morvu.test;

/** Loads a native library by path for C++ tests (System.load needs a calling class). */
public final class NativeLibraries {
    private NativeLibraries() {}

    public static void load(String path) { System.load(path); }
}
