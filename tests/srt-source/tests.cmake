morvu_add_test(private_url_test SOURCES srt-source/private_url_test.cpp LIBS morvu_srt_source)
