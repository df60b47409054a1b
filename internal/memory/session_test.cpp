/*
 * Tests Purge on a small store, Purge racing a writer thread, and PurgeMemorySpace with a store
 * and with null.
 */
#include "internal/memory/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace veltrane::memory {
namespace {

TEST(SessionStore, PurgeEmptiesAStoreWithEntries) {
  std::unique_ptr<SessionStore> store(NewSessionStore());
  EXPECT_EQ(store->Size(), 0u);
  store->Store("a", 1);
  store->Store("b", std::string("x"));
  store->Delete("a");
  EXPECT_FALSE(store->Contains("a"));
  store->Purge();
  EXPECT_EQ(store->Size(), 0u);
}

TEST(SessionStore, PurgeWhileOthersWrite) {
  SessionStore store;
  std::thread writer([&] {
    // Keys repeat every 100 iterations (i = 250 writes key "50"), so the store holds at most 100
    // entries while the purges race it.
    for (int i = 0; i < 10000; ++i) store.Store(std::to_string(i % 100), i);
  });
  for (int i = 0; i < 100; ++i) store.Purge();
  writer.join();
  // Only after join is there no writer left to refill the store, so only this purge can be
  // expected to leave it empty.
  store.Purge();
  EXPECT_EQ(store.Size(), 0u);
}

TEST(PurgeMemorySpace, WithAndWithoutStore) {
  SessionStore store;
  store.Store("k", 1);
  PurgeMemorySpace(&store);
  EXPECT_EQ(store.Size(), 0u);
  PurgeMemorySpace(nullptr);  // only the collection runs
}

}  // namespace
}  // namespace veltrane::memory
