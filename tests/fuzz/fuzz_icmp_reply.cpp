// The ICMP echo reply check of server address selection over arbitrary
// datagrams: first byte picks the expected sequence, the rest is the
// datagram as the socket hands it over (with or without an IP header).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "srt-source/ip_detect.h"

// The selection logs to the Android log; nothing to see here.
extern "C" int __android_log_print(int, const char*, const char*, ...)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const int sequence = data[0];
    timeval sent;
    gettimeofday(&sent, nullptr);
    // An exact-size copy so reads past the datagram are caught.
    unsigned char* buf = static_cast<unsigned char*>(malloc(size - 1 ? size - 1 : 1));
    memcpy(buf, data + 1, size - 1);
    const int rtt = unpack(buf, int(size - 1), sequence, &sent);
    if (rtt < -1)
        abort();
    free(buf);
    return 0;
}
