/*
 * Gives each thread one counter slot per Traffic instance, found once under the lock and then
 * remembered in a thread-local cache. Read sums every slot under that lock.
 */
#include "internal/control/traffic.h"

namespace veltrane::control {
namespace {

std::atomic<uint64_t> next_id{1};

// The slot the thread found last, and the instance it belongs to.
struct Cached {
  uint64_t owner = 0;
  void* slot = nullptr;
};
thread_local Cached cached;

}  // namespace

Traffic::Traffic() : id_(next_id.fetch_add(1, std::memory_order_relaxed)) {}

Traffic::Slot& Traffic::mine() {
  // A cache hit takes no lock. Matching the instance id rather than its address keeps a new
  // instance from reusing a freed one's slot.
  if (cached.owner == id_) return *static_cast<Slot*>(cached.slot);
  Slot& slot = find();
  cached = {id_, &slot};
  return slot;
}

Traffic::Slot& Traffic::find() {
  MutexLock lock(mu_);
  Slot*& slot = byThread_[std::this_thread::get_id()];
  if (slot == nullptr) slot = &slots_.emplace_back();
  return *slot;
}

Traffic::Totals Traffic::Read() const {
  Totals t;
  MutexLock lock(mu_);
  for (const Slot& s : slots_) {
    t.tunnels += s.tunnels.load(std::memory_order_relaxed);
    t.up += s.up.load(std::memory_order_relaxed);
    t.down += s.down.load(std::memory_order_relaxed);
  }
  return t;
}

}  // namespace veltrane::control
