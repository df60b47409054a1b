#include <malloc.h>

#include "internal/memory/session.h"

namespace veltrane::memory {

void PurgeMemorySpace(SessionStore* store) {
  if (store != nullptr) store->Purge();
  // Without a collected heap the closest thing to a full collection is returning the allocator's
  // free pages to the system.
  ::malloc_trim(0);
}

}  // namespace veltrane::memory
