// Paths of the generated media fixtures: the build's fixture folder, or
// MORVU_FIXTURE_DIR when set.
#pragma once

#include <cstdlib>
#include <string>

namespace morvu::test {

inline std::string fixture(const std::string &name) {
    const char *dir = std::getenv("MORVU_FIXTURE_DIR");
    return std::string(dir ? dir : MORVU_FIXTURE_DIR_DEFAULT) + "/" + name;
}

}  // namespace morvu::test
