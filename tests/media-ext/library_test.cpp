// The shared library as a host loads it: it loads on its own, exports the
// framework's entry points and keeps everything else local.
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

struct Library {
    void *handle = dlopen(MORVU_PLAYER_SO, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle)
            dlclose(handle);
    }
};

TEST(Library, ExportsOnlyItsEntryPoints) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const char *name : {
             "vyxav_register_async_protocol", "vyxav_register_vyxmediadatasource_protocol",
             "vyxav_register_vyxhttphook_protocol", "vyxav_register_vyxfilehook_protocol",
             "vyxav_register_vyxlongurl_protocol", "vyxav_register_vyxsegment_protocol",
             "vyxav_register_vyxtcphook_protocol", "vyxav_register_vyxio_protocol",
             "vyxav_register_vyxlivehook_demuxer", "vyxav_register_vyxswitch_demuxer",
             "vyxav_register_vyxdash_demuxer", "vyxav_register_vyxioproxy_demuxer",
             "vyxav_register_vyxofflinehook_demuxer"})
        EXPECT_NE(dlsym(lib.handle, name), nullptr) << name;
    // FFmpeg's own API and internals stay inside the library.
    for (const char *name : {"avformat_open_input", "av_log", "ff_vyxsrt_protocol",
                             "ffurl_get_protocols", "av_application_open"})
        EXPECT_EQ(dlsym(lib.handle, name), nullptr) << name;
}

}  // namespace
