# Socket registry: ids, sockets, multiplexers, bind and listen, connect and
# accept, close and collection, epoll and select, faults under threads.
morvu_add_test(srt_api_registry_test
  SOURCES srt-api/registry_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
morvu_add_test(srt_api_connect_test
  SOURCES srt-api/connect_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
morvu_add_test(srt_api_rendezvous_test
  SOURCES srt-api/rendezvous_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
morvu_add_test(srt_flat_api_test
  SOURCES srt-api/flat_api_test.cpp
  LIBS morvu_srtcore
  LABELS threads)
