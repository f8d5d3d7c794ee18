# sei_test decodes with FFmpeg's frame threads, whose hand-offs TSan cannot
# see in the uninstrumented FFmpeg build; the engine's side of threaded
# decoding is under TSan in sei_e2e_test.
morvu_add_test(sei_test SOURCES media-ext/sei_test.cpp LIBS morvu::ffmpeg)
add_dependencies(sei_test fixtures)
morvu_add_test(fixtures_test SOURCES media-ext/fixtures_test.cpp LIBS morvu::ffmpeg)
add_dependencies(fixtures_test fixtures)
morvu_add_test(hostile_sources_test SOURCES media-ext/hostile_sources_test.cpp LIBS morvu_test_peers morvu::ffmpeg LABELS threads)
add_dependencies(hostile_sources_test fixtures)
morvu_add_test(mov_fragments_test SOURCES media-ext/mov_fragments_test.cpp LIBS morvu::ffmpeg)
add_dependencies(mov_fragments_test fixtures)
morvu_add_test(quick_probe_test SOURCES media-ext/quick_probe_test.cpp LIBS morvu::ffmpeg)
target_link_options(quick_probe_test PRIVATE -Wl,--wrap=avcodec_open2)
add_dependencies(quick_probe_test fixtures)
# The cache's source is compiled into its test so that the sanitizers see
# its memory accesses (the FFmpeg build itself is not instrumented).
morvu_add_test(dns_cache_test SOURCES media-ext/dns_cache_test.cpp
  ${CMAKE_SOURCE_DIR}/media-ext/files/libavformat/dns_cache.c LIBS morvu::ffmpeg LABELS threads)
target_include_directories(dns_cache_test PRIVATE ${CMAKE_SOURCE_DIR}/media-ext/files)
morvu_add_test(tcp_test SOURCES media-ext/tcp_test.cpp LIBS morvu_test_peers morvu::ffmpeg LABELS threads)
target_link_options(tcp_test PRIVATE -Wl,--wrap=getaddrinfo -Wl,--wrap=sendto)
morvu_add_test(http_test SOURCES media-ext/http_test.cpp LIBS morvu_test_peers morvu::ffmpeg LABELS threads)
morvu_add_test(hls_test SOURCES media-ext/hls_test.cpp LIBS morvu_test_peers morvu::ffmpeg LABELS threads)
add_dependencies(hls_test fixtures)
morvu_add_test(concat_test SOURCES media-ext/concat_test.cpp LIBS morvu::ffmpeg)
target_link_options(concat_test PRIVATE -Wl,--wrap=avcodec_open2)
add_dependencies(concat_test fixtures)
morvu_add_test(silence_test SOURCES media-ext/silence_test.cpp LIBS morvu::ffmpeg)
add_dependencies(silence_test fixtures)
