# SRT base: packets and sequence arithmetic, common services, logging.
morvu_add_test(srt_packet_test
  SOURCES srt-base/packet_test.cpp srt-base/seqarith_test.cpp
  LIBS morvu_srtcore)
morvu_add_test(srt_common_test
  SOURCES srt-base/common_test.cpp
  LIBS morvu_srtcore)
morvu_add_test(srt_timer_test
  SOURCES srt-base/timer_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
morvu_add_test(srt_logging_test
  SOURCES srt-base/logging_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
