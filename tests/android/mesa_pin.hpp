// Mesa unloads its software driver at a display's last terminate and loads
// it again at the next initialize; each reload leaves the driver's one-time
// allocations behind, which LeakSanitizer reports with frames of no module.
// The tests keep the driver loaded, as a process with a display would.
#pragma once

#include <dlfcn.h>

namespace morvu::test {

inline const bool mesa_driver_pinned = [] {
    return dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE) != nullptr;
}();

}  // namespace morvu::test
