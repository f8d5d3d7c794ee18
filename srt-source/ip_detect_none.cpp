// Until address detection by ping is part of the library there is no
// detected address: the best-address rewrite leaves every URL unchanged.
#include "srt-source/ip_detect.h"

extern "C" const char *getBestIp(void)
{
    return nullptr;
}
