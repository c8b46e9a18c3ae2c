#include "base/memory.h"

#include <malloc.h>

namespace base {

void returnFreedMemory() { ::malloc_trim(0); }

}  // namespace base
