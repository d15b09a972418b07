#pragma once
// Large replies and their records are freed in many small pieces across the threads' allocation arenas,
// which keep them: handed back to the system, the next large reply's memory does not add to the last one's.
#include <malloc.h>

namespace app_lib::lan_storage {

inline void release_freed_memory() { (void)::malloc_trim(0); }

}  // namespace app_lib::lan_storage
