# UDP channel, round-trip probe, unit pool and the receive worker's lists.
morvu_add_test(srt_channel_test
  SOURCES srt-channel/channel_test.cpp srt-channel/ping_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
morvu_add_test(srt_queue_test
  SOURCES srt-channel/queue_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
