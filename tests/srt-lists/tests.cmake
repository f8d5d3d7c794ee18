# Loss lists, ACK window and packet-time window.
morvu_add_test(srt_lists_test
  SOURCES srt-lists/losslist_test.cpp srt-lists/window_test.cpp
  LIBS morvu_srtcore)
morvu_add_test(srt_lists_threads_test
  SOURCES srt-lists/lists_threads_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
