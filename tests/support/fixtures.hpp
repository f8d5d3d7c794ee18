// Paths of the generated media fixtures: the build's fixture folder, or
// MORVU_FIXTURE_DIR when set.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace morvu::test {

inline std::string fixture(const std::string &name) {
    const char *dir = std::getenv("MORVU_FIXTURE_DIR");
    return std::string(dir ? dir : MORVU_FIXTURE_DIR_DEFAULT) + "/" + name;
}

// The fixture folder itself (no trailing slash).
inline std::string fixture_dir() {
    std::string p = fixture("");
    return p.substr(0, p.size() - 1);
}

// The bytes of a file; empty when it cannot be read.
inline std::string read_whole_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace morvu::test
