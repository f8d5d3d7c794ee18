# Connection object: options, statistics, congestion control, handshake
# extensions and negotiation, caller and listener on loopback, filters.
morvu_add_test(srt_core_options_test
  SOURCES srt-core/options_test.cpp srt-core/test_filter.cpp
  LIBS morvu_srtcore)
morvu_add_test(srt_core_listener_test
  SOURCES srt-core/listener_test.cpp srt-core/test_filter.cpp
  LIBS morvu_srtcore
  LABELS threads)
morvu_add_test(srt_core_hsext_test
  SOURCES srt-core/hsext_test.cpp srt-core/test_filter.cpp
  LIBS morvu_srtcore)
morvu_add_test(srt_core_caller_test
  SOURCES srt-core/caller_test.cpp srt-core/test_filter.cpp
  LIBS morvu_srtcore
  LABELS threads)
morvu_add_test(srt_core_filter_test
  SOURCES srt-core/filter_test.cpp srt-core/test_filter.cpp
  LIBS morvu_srtcore)
morvu_add_test(srt_core_vyxcrypt_test
  SOURCES srt-core/vyxcrypt_test.cpp
  LIBS morvu_srtcore)
morvu_add_test(srt_core_fec_test
  SOURCES srt-core/fec_test.cpp srt-core/test_filter.cpp
  LIBS morvu_srtcore)
