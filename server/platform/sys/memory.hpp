#pragma once

#include <malloc.h>

namespace platform {

// Gives the memory that glibc holds freed in its arenas back to the system: a thread's arena
// keeps what the thread freed resident, for good, unless it is trimmed. Under a sanitizer the
// memory is the sanitizer's own, and glibc's arenas are not to be walked.
inline void TrimFreedMemory() {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    ::malloc_trim(0);
#endif
}

}  // namespace platform
