morvu_add_test(playback_test SOURCES playback/playback_test.cpp LIBS morvu_host LABELS threads)
add_dependencies(playback_test fixtures)
