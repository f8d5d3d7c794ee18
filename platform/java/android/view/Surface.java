package android.view;

/** Stand-in for the platform's drawing surface: a shell. */
public class Surface {
    public Surface() {}
}
