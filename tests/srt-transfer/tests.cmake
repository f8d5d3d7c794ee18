# Transfer engine: control packets, data arrival, timers and closing,
# timestamp-based delivery, receiving and sending calls.
morvu_add_test(srt_transfer_control_test
  SOURCES srt-transfer/control_test.cpp
  LIBS morvu_srtcore)
morvu_add_test(srt_transfer_delivery_test
  SOURCES srt-transfer/delivery_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
morvu_add_test(srt_transfer_relay_test
  SOURCES srt-transfer/relay_e2e_test.cpp
  LIBS morvu_srtcore morvu_test_peers
  LABELS threads)
morvu_add_test(srt_transfer_fec_test
  SOURCES srt-transfer/fec_e2e_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
