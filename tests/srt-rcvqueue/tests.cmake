# Receive queue and its worker, against test doubles of the connection.
morvu_add_test(srt_rcvqueue_test
  SOURCES srt-rcvqueue/rcvqueue_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
# Read errors are injected into the channel's receive call.
target_link_options(srt_rcvqueue_test PRIVATE -Wl,--wrap=recvmsg)
