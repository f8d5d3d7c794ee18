// Until address detection by ping is part of the library there is no
// detected address: the best-address rewrite leaves every URL unchanged,
// and the detection natives find nothing stored.
#include "srt-source/ip_detect.h"

extern "C" {

const char *getBestIp(void) { return nullptr; }

// Nothing is probed and nothing stored: a detection fills no record.
int startDetectIp(IpQualityRecord *, int, int, int, int, int, int, int) { return 0; }

bool needDetectIp(bool) { return false; }

int64_t getDetectVer(void) { return 0; }

int getIpNum(void) { return 0; }

const char *getIpByIndex(int) { return nullptr; }

void setBestIp(const char *) {}

}  // extern "C"
