morvu_add_test(peers_test SOURCES peers/peers_test.cpp LIBS morvu_test_peers morvu::ffmpeg LABELS threads)
add_dependencies(peers_test fixtures)
