morvu_add_test(playback_test SOURCES playback/playback_test.cpp LIBS morvu_host LABELS threads)
add_dependencies(playback_test fixtures)
morvu_add_test(sei_e2e_test SOURCES playback/sei_e2e_test.cpp LIBS morvu_host LABELS threads)
add_dependencies(sei_e2e_test fixtures)
morvu_add_test(sources_test SOURCES playback/sources_test.cpp LIBS morvu_host morvu_test_peers LABELS threads)
add_dependencies(sources_test fixtures)
# Timing-sensitive checks (first picture after a seek, sync bounds): run in
# the normal and ASan builds; under TSan's slowdown they do not hold.
morvu_add_test(behaviour_test SOURCES playback/behaviour_test.cpp LIBS morvu_host)
add_dependencies(behaviour_test fixtures)
morvu_add_test(blocked_source_test SOURCES playback/blocked_source_test.cpp LIBS morvu_host LABELS threads)
