# The stack against the independent SRT peer (tools/peers/srt_peer.*):
# connecting and accepting in both roles, and a live stream through the
# impairment relay.
morvu_add_test(srt_peer_connect_test
  SOURCES srt-peer/peer_connect_test.cpp
  LIBS morvu_srtcore morvu_test_peers
  LABELS threads)
morvu_add_test(srt_peer_stream_test
  SOURCES srt-peer/peer_stream_test.cpp
  LIBS morvu_srtcore morvu_test_peers
  LABELS threads)
# The peer on its own against a scripted other end (no stack): parity,
# drops on first send, delayed NAK answers, rendezvous.
morvu_add_test(srt_peer_fec_test
  SOURCES srt-peer/peer_fec_test.cpp
  LIBS morvu_test_peers
  LABELS threads)
morvu_add_test(srt_peer_rendezvous_test
  SOURCES srt-peer/peer_rendezvous_test.cpp
  LIBS morvu_test_peers
  LABELS threads)
# The peer sending to a stack caller with a "fec" filter, and to a stack
# rendezvous socket.
morvu_add_test(srt_peer_fec_stream_test
  SOURCES srt-peer/peer_fec_stream_test.cpp
  LIBS morvu_srtcore morvu_test_peers
  LABELS threads)
