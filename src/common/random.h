#pragma once

#include <cstddef>

namespace common {

// Fills buf completely from the host's cryptographically secure source:
// getrandom(2) on Linux, BCryptGenRandom on Windows.
bool fill_random(unsigned char* buf, std::size_t len);

}  // namespace common
