#pragma once

#include <cstddef>

#include "platform/sys/result.hpp"

namespace platform {

// Fills size bytes at out from the kernel's secure source, through interrupted and partial
// reads. With nonblocking, it fails (EAGAIN) rather than waits for a source not yet seeded at
// boot.
Result<void> FillRandom(void* out, std::size_t size, bool nonblocking = false);

}  // namespace platform
