// For the huge-page tests: what the kernel says of the memory that holds an
// address.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace zedod::platform::os {

// The VmFlags line of /proc/self/smaps for the mapping that holds `p` ("" when
// none does); huge pages advised show as " hg".
inline std::string VmFlagsOfMappingHolding(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  const auto want = reinterpret_cast<std::uintptr_t>(p);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(' ') < line.find(':')) {
      inside = lo <= want && want < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return "";
}

}  // namespace zedod::platform::os
