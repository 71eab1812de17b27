#pragma once

#include <cstddef>

namespace platform {

// Fills size bytes at out from the kernel's secure source, through interrupted and partial
// reads; false, with errno set, when a read fails. With nonblocking, it fails (EAGAIN) rather
// than waits for a source not yet seeded at boot.
bool FillRandom(void* out, std::size_t size, bool nonblocking = false);

}  // namespace platform
