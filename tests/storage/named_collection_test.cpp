/*
 * Exercises a collection whose items are found by name, and the locking that lets several threads
 * change one collection. BeginUpdate and EndUpdate act as a lock that the holding thread may take
 * again, while TryLock reports at once whether another thread holds it.
 */
#include "storage/named_collection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ferlo {
namespace {

TEST(NamedCollection, FindByNameIgnoresCaseAndEmptyNames) {
  TNamedCollection c(nullptr, NamedItemFactory<TNamedCollectionItem>());
  c.Add();  // an item with an empty name
  static_cast<TNamedCollectionItem*>(c.Add())->SetDisplayName("Alpha");
  static_cast<TNamedCollectionItem*>(c.Add())->SetDisplayName("alpha");
  EXPECT_EQ(c.FindByName(""), nullptr);
  // Items 1 and 2 both match when case is ignored; the first one wins.
  EXPECT_EQ(c.FindByName("ALPHA"), c.Items(1));
  EXPECT_EQ(c.FindByName("beta"), nullptr);
  TNamedCollectionItem copy(nullptr);
  copy.Assign(*c.Items(1));
  EXPECT_EQ(copy.DisplayName(), "Alpha");
  // The name is a published property.
  std::string st = WriteProperties(*c.Items(1));
  EXPECT_NE(st.find("DisplayName"), std::string::npos);
}

TEST(LockableCollection, UpdateBracketsExcludeEachOther) {
  TLockableCollection c(nullptr);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        c.BeginUpdate();
        // A lock that its own thread could not take twice would hang here.
        c.BeginUpdate();  // nested brackets on one thread
        // The counter is atomic, so it adds no race of its own; a value other than 1 means two
        // threads are inside together.
        if (++inside != 1) overlap = true;
        c.Add();
        --inside;
        c.EndUpdate();
        c.EndUpdate();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap);
  // 4 threads times 200 additions; a lost one would show here.
  EXPECT_EQ(c.Count(), 800);
  EXPECT_EQ(c.UpdateCount(), 0);
}

TEST(LockableCollection, TryLockFailsWhileAnotherThreadUpdates) {
  TLockableCollection c(nullptr);
  c.BeginUpdate();
  bool got = true;
  // TryLock must run on a second thread, since the first may re-enter its own lock. Joining before
  // got is read makes the result visible here.
  std::thread([&] { got = c.TryLock(); }).join();
  EXPECT_FALSE(got);
  c.EndUpdate();
  std::thread([&] {
    got = c.TryLock();
    // The lock is released by the thread that took it.
    if (got) c.Unlock();
  }).join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace ferlo
