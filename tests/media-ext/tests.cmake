morvu_add_test(sei_test SOURCES media-ext/sei_test.cpp LIBS morvu::ffmpeg LABELS threads)
add_dependencies(sei_test fixtures)
morvu_add_test(fixtures_test SOURCES media-ext/fixtures_test.cpp LIBS morvu::ffmpeg)
add_dependencies(fixtures_test fixtures)
