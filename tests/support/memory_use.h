#pragma once

// How much memory this process uses, for tests that check it stays bounded.
//
// Resident pages tell what a panel pays for, but under AddressSanitizer freed
// blocks wait in a quarantine (hundreds of MiB) before they are reused, so
// resident memory grows there however tidy the code is. That build counts the
// bytes its allocator has handed out and not yet taken back instead.

#include <unistd.h>

#include <cstddef>
#include <fstream>

#if defined(__SANITIZE_ADDRESS__)
// From <sanitizer/allocator_interface.h>, which g++ does not install.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace qen::testing {

inline size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Resident bytes, or in the sanitizer build the bytes in use.
inline size_t memoryInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return residentBytes();
#endif
}

}  // namespace qen::testing
