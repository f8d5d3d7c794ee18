morvu_add_test(srt_sndbuffer_test SOURCES srt-send/sndbuffer_test.cpp LIBS morvu_srtcore)
morvu_add_test(srt_sndqueue_test SOURCES srt-send/sndqueue_test.cpp LIBS morvu_srtcore LABELS threads)
