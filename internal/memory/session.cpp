/*
 * Each method holds mu_ for its whole body, so callers need no lock of their own. Purge copies the
 * keys under the lock and then deletes them one by one, letting other threads write between
 * deletions.
 */
#include "internal/memory/session.h"

#include <vector>

namespace veltrane::memory {

SessionStore* NewSessionStore() { return new SessionStore(); }

void SessionStore::Store(const std::string& key, std::any value) {
  MutexLock lock(mu_);
  store_[key] = std::move(value);
}

bool SessionStore::Contains(const std::string& key) const {
  MutexLock lock(mu_);
  return store_.contains(key);
}

size_t SessionStore::Size() const {
  MutexLock lock(mu_);
  return store_.size();
}

void SessionStore::Delete(const std::string& key) {
  MutexLock lock(mu_);
  store_.erase(key);
}

void SessionStore::Purge() {
  std::vector<std::string> keys;
  {
    MutexLock lock(mu_);
    for (const auto& [key, value] : store_) keys.push_back(key);
  }
  // Each Delete locks on its own, after the snapshot's lock is released; a key already removed by
  // another thread erases nothing.
  for (const auto& key : keys) Delete(key);
}

}  // namespace veltrane::memory
