morvu_add_test(srt_epoll_test SOURCES srt-epoll-hs/epoll_test.cpp LIBS morvu_srtcore LABELS threads)
morvu_add_test(srt_handshake_test SOURCES srt-epoll-hs/handshake_test.cpp LIBS morvu_srtcore)
