/*
 * Entry points that the media framework build offers to other native
 * components of the application (registration of protocol and demuxer
 * implementations over the built-in placeholders). Nothing in the library
 * calls them; referencing them here links them in so that the version
 * script can export them.
 */
#include <libavformat/avformat.h>
#include <libavformat/vyxplaceholder.h>

__attribute__((used)) static const void *const morvu_framework_entry_points[] = {
    (const void *)vyxav_register_async_protocol,
    (const void *)vyxav_register_vyxmediadatasource_protocol,
    (const void *)vyxav_register_vyxhttphook_protocol,
    (const void *)vyxav_register_vyxfilehook_protocol,
    (const void *)vyxav_register_vyxlongurl_protocol,
    (const void *)vyxav_register_vyxsegment_protocol,
    (const void *)vyxav_register_vyxtcphook_protocol,
    (const void *)vyxav_register_vyxio_protocol,
    (const void *)vyxav_register_vyxlivehook_demuxer,
    (const void *)vyxav_register_vyxswitch_demuxer,
    (const void *)vyxav_register_vyxdash_demuxer,
    (const void *)vyxav_register_vyxioproxy_demuxer,
    (const void *)vyxav_register_vyxofflinehook_demuxer,
    (const void *)mov_frag_get_frag_index_with_timestamp,
    (const void *)mov_frag_get_timestamp_with_index,
    (const void *)mov_frag_get_last_pts,
    (const void *)av_try_find_stream_info,
    (const void *)av_try_read_frame,
    (const void *)create_video_decoder_from_codecpar,
    (const void *)create_audio_decoder_from_codecpar,
};
