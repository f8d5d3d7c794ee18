morvu_add_test(private_url_test SOURCES srt-source/private_url_test.cpp LIBS morvu_srt_source)
morvu_add_test(vyxsrt_test SOURCES srt-source/vyxsrt_test.cpp LIBS morvu_srt_source LABELS threads)
target_include_directories(vyxsrt_test PRIVATE ${MORVU_FFMPEG_SOURCE_DIR})
target_link_options(vyxsrt_test PRIVATE -Wl,--wrap=getaddrinfo)
