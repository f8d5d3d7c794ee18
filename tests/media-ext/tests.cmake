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
