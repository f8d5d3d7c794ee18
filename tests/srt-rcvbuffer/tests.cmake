# Receive buffer: placement, acknowledgement, readiness and delivery clock,
# message, stream and file reads. Some cases run threads (wrap check and
# drift against concurrent readers of the delivery clock).
morvu_add_test(srt_rcvbuffer_test
  SOURCES srt-rcvbuffer/rcvbuffer_test.cpp srt-rcvbuffer/rcvbuffer_clock_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
