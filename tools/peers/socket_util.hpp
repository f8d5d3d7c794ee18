// Small socket helpers shared by the peers.
#pragma once

#include <cstdint>
#include <string>

namespace morvu::peers::detail {

// True for 127.0.0.0/8 and ::1 given as numeric text.
bool is_loopback_address(const std::string &host);
// Reads a whole file; throws std::runtime_error when it cannot.
std::string read_file(const std::string &path);

}  // namespace morvu::peers::detail
