package android.os;

/**
 * Stand-in for the platform's build information on machines without it.
 * The API level comes from the system property "morvu.sdk.int" (default
 * 28) and, unlike the platform's, can be changed while running.
 */
public class Build {
    private Build() {}

    public static class VERSION {
        private VERSION() {}

        public static int SDK_INT = Integer.getInteger("morvu.sdk.int", 28);
    }
}
