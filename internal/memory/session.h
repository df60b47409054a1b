// The in-memory session store and the shutdown purge.
#pragma once

#include <any>
#include <map>
#include <string>

#include "internal/common/mutex.h"

namespace veltrane::memory {

// A key-value table safe for use from many threads without an outside lock. Keys are text; values
// are of any type.
class SessionStore {
 public:
  void Store(const std::string& key, std::any value);
  bool Contains(const std::string& key) const;
  size_t Size() const;

  // Removes the entry under `key`, if any.
  void Delete(const std::string& key);

  // Removes every entry, one key at a time. Entries added while it runs may survive.
  void Purge();

 private:
  mutable Mutex mu_;
  std::map<std::string, std::any> store_ GUARDED_BY(mu_);
};

// Returns a new, empty store.
SessionStore* NewSessionStore();

// The shutdown purge: empties `store` when one is given, then hands memory that nothing uses any
// more back to the system, waiting until that has finished.
void PurgeMemorySpace(SessionStore* store);

}  // namespace veltrane::memory
