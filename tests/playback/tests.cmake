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
morvu_add_test(probing_test SOURCES playback/probing_test.cpp LIBS morvu_host LABELS threads)
target_link_options(probing_test PRIVATE -Wl,--wrap=avformat_open_input)
morvu_add_test(read_stall_test SOURCES playback/read_stall_test.cpp LIBS morvu_host LABELS threads)
target_link_options(read_stall_test PRIVATE -Wl,--wrap=av_read_frame)
add_dependencies(read_stall_test fixtures)
morvu_add_test(component_open_test SOURCES playback/component_open_test.cpp LIBS morvu_host LABELS threads)
add_dependencies(component_open_test fixtures)
# Bad input end to end (run in the normal and the ASan build).
morvu_add_test(hostile_test SOURCES playback/hostile_test.cpp LIBS morvu_host)
add_dependencies(hostile_test fixtures)
add_test(NAME play_command_exit_status
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/playback/play_command_test.sh $<TARGET_FILE:morvu-play> ${MORVU_FIXTURE_DIR})
# Many threads on one player; run under TSan as well.
morvu_add_test(chaos_test SOURCES playback/chaos_test.cpp LIBS morvu_host LABELS threads)
add_dependencies(chaos_test fixtures)
morvu_add_test(blocked_source_test SOURCES playback/blocked_source_test.cpp LIBS morvu_host LABELS threads)
# Lookups of the peer's made-up name are answered and counted by a wrapped
# getaddrinfo.
morvu_add_test(network_test SOURCES playback/network_test.cpp LIBS morvu_host morvu_test_peers LABELS threads)
target_link_options(network_test PRIVATE -Wl,--wrap=getaddrinfo)
add_dependencies(network_test fixtures)
morvu_add_test(snapshot_test SOURCES playback/snapshot_test.cpp LIBS morvu_host morvu_test_peers LABELS threads)
add_dependencies(snapshot_test fixtures)
# The play command on a live SRT stream through a lossy relay.
add_test(NAME srt_play_command_with_loss
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/playback/srt_play_command_test.sh $<TARGET_FILE:morvu-play>
          $<TARGET_FILE:morvu-peer> ${MORVU_FIXTURE_DIR})
set_tests_properties(srt_play_command_with_loss PROPERTIES TIMEOUT 120)
# A private URL played from the independent SRT peer.
morvu_add_test(srt_play_test SOURCES playback/srt_play_test.cpp LIBS morvu_host morvu_test_peers LABELS threads)
target_compile_definitions(srt_play_test PRIVATE MORVU_TEST_ZANDEL_KEY="${MORVU_ZANDEL_KEY}")
add_dependencies(srt_play_test fixtures)
