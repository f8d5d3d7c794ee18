// Library stop with sockets open: a listener with queued and accepted
// connections and their callers, each caller on its own multiplexer, then
// the last cleanup, which closes and deletes every socket and releases
// every multiplexer. Prints the cleanup times over the rounds (median and
// maximum) against the 100 ms goal.
//   srt-cleanup-bench [ROUNDS] [CALLERS]
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "srtcore/api.h"
#include "srtcore/logging.h"

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 20;
    const int callers = argc > 2 ? atoi(argv[2]) : 4;
    srt_logger_config.setMaxLevel(0);
    CUDTUnited& reg = CUDT::s_UDTUnited;
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r)
    {
        reg.startup();
        const int32_t l = reg.newSocket(AF_INET, SOCK_DGRAM);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        reg.bind(l, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        reg.listen(l, callers + 1);
        sockaddr_in to{};
        int len = sizeof to;
        reg.getsockname(l, reinterpret_cast<sockaddr*>(&to), &len);
        for (int i = 0; i < callers; ++i)
        {
            const int32_t c = reg.newSocket(AF_INET, SOCK_DGRAM);
            try
            {
                reg.connect(c, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            }
            catch (CUDTException& e)
            {
                fprintf(stderr, "connect failed: %s\n", e.getErrorMessage());
                return 1;
            }
        }
        reg.accept(l, nullptr, nullptr);
        const auto t0 = std::chrono::steady_clock::now();
        reg.cleanup();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (reg.socketCount() || reg.closedCount() || reg.muxCount())
        {
            fprintf(stderr, "cleanup left sockets or multiplexers\n");
            return 1;
        }
    }
    std::sort(ms.begin(), ms.end());
    printf("srt cleanup with %d callers, a listener and %d multiplexers open, %d rounds:\n", callers, callers + 1,
           rounds);
    printf("  median %.1f ms, max %.1f ms (goal: under 100 ms)\n", ms[ms.size() / 2], ms.back());
    return 0;
}
