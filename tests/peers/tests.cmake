morvu_add_test(peers_test SOURCES peers/peers_test.cpp LIBS morvu_test_peers morvu::ffmpeg LABELS threads)
add_dependencies(peers_test fixtures)
morvu_add_test(udp_relay_test SOURCES peers/udp_relay_test.cpp LIBS morvu_test_peers LABELS threads)
