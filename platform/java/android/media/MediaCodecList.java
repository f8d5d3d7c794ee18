package android.media;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Stand-in for the platform's codec list: the decoders the MediaCodec
 * stand-in answers to, by MIME type, in the order a host would rank them.
 * One name begins "OMX.TI.DUCATI1." for hosts that test that vendor's rules.
 */
public final class MediaCodecList {
    private MediaCodecList() {}

    private static final String[][] CODECS = {
        {"video/avc", "OMX.morvu.avc.decoder", "OMX.TI.DUCATI1.VIDEO.DECODER"},
        {"video/hevc", "OMX.morvu.hevc.decoder"},
        {"video/mpeg2", "OMX.morvu.mpeg2.decoder"},
        {"video/mp4v-es", "OMX.morvu.mpeg4.decoder"},
    };

    /** The decoder names for a MIME type, best first (empty when none). */
    public static List<String> codecNamesFor(String mime) {
        for (String[] row : CODECS)
            if (row[0].equals(mime))
                return new ArrayList<>(Arrays.asList(row).subList(1, row.length));
        return new ArrayList<>();
    }

    /** The MIME type a decoder name decodes, or null. */
    public static String mimeOf(String codecName) {
        for (String[] row : CODECS)
            for (int i = 1; i < row.length; i++)
                if (row[i].equals(codecName))
                    return row[0];
        return null;
    }

    static boolean isKnownCodecName(String name) { return mimeOf(name) != null; }
}
