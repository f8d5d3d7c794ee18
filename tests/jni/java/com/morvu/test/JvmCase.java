package com.morvu.test;

import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;

/**
 * One case of the Java-hosted library tests, run in a VM of its own by
 * run_java_case.sh (which also checks the library's log lines).
 *
 *   load            the host class loads the library
 *   refused         loading the host class fails with UnsatisfiedLinkError
 *   refused-nohost  System.loadLibrary without a host class fails
 *   profile         the profiling natives, twice each
 *   missing-native  natives before the one the class lacks work; the rest
 *                   are unregistered and the class still loads
 *   others          the playing cases of PlayCases
 */
public final class JvmCase {
    private static final String HOST = "com.morvu.player.VezArazaPlayer";

    private static Class<?> loadHost() throws ClassNotFoundException {
        return Class.forName(HOST, true, JvmCase.class.getClassLoader());
    }

    private static void call(Class<?> host, String name, Class<?>[] types, Object... args) throws Throwable {
        Method m = host.getMethod(name, types);
        try {
            m.invoke(null, args);
        } catch (InvocationTargetException e) {
            throw e.getCause();
        }
    }

    static void fail(String why) {
        System.out.println("CASE FAILED: " + why);
        System.exit(1);
    }

    public static void main(String[] args) throws Throwable {
        switch (args[0]) {
        case "load": {
            loadHost();
            System.out.println("CASE LOADED sdk=" + android.os.Build.VERSION.SDK_INT);
            break;
        }
        case "refused": {
            try {
                loadHost();
                fail("the library loaded");
            } catch (UnsatisfiedLinkError e) {
                System.out.println("CASE REFUSED: " + e.getMessage());
            }
            break;
        }
        case "refused-nohost": {
            try {
                Class.forName(HOST);
                fail("a host class is on the class path");
            } catch (ClassNotFoundException expected) {
            }
            try {
                System.loadLibrary("morvuPlayer");
                fail("the library loaded");
            } catch (UnsatisfiedLinkError e) {
                System.out.println("CASE REFUSED: " + e.getMessage());
            }
            break;
        }
        case "profile": {
            Class<?> host = loadHost();
            Class<?>[] str = {String.class};
            call(host, "profileBegin", str, (Object) null);  // nothing
            call(host, "profileBegin", str, "libmorvuPlayer.so");
            call(host, "profileBegin", str, "libmorvuPlayer.so");
            call(host, "profileEnd", new Class<?>[0]);
            call(host, "profileEnd", new Class<?>[0]);
            call(host, "setLogLevel", new Class<?>[] {int.class}, 3);
            System.out.println("CASE PROFILED");
            break;
        }
        case "missing-native": {
            Class<?> host = loadHost();
            call(host, "profileBegin", new Class<?>[] {String.class}, "lib");
            try {
                call(host, "setLogLevel", new Class<?>[] {int.class}, 3);
                fail("a native after the missing one was registered");
            } catch (UnsatisfiedLinkError expected) {
                System.out.println("CASE UNREGISTERED: " + expected.getMessage());
            }
            System.out.println("CASE LOADED");
            break;
        }
        default:
            PlayCases.run(args[0], args);
        }
        System.exit(0);
    }
}
