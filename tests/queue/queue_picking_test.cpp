// Picking and staging in a queue of its own (no site): the order of the
// finders, the stage table, paused operations, sorting and refused duplicates.
#include <gtest/gtest.h>

#include "queue/queue_manager.h"
#include "storage/global_options.h"

namespace ferlo {
namespace {

// gtest builds a new fixture for each test, so counts and the next item found depend only on what
// that test adds.
class QueuePicking : public ::testing::Test {
 protected:
  TTransferQueueManager manager_{nullptr, ""};
  // A reference into manager_, which must therefore stay declared above it: members are
  // initialised in declaration order.
  TTransferQueueItems& items_ = manager_.PendingItems();

  // The item is in items_ at once but not yet submitted; each test submits it or sets its stage
  // itself. Paths are fixed, so two calls with the same type, operation and name describe the same
  // transfer.
  TTransferQueueItem* Add(TTransferItemType type, TTransferOperation op, const std::string& name) {
    TTransferQueueItem* item = items_.AddItem(type);
    item->Operation = op;
    item->Source().SiteType = stFTPServer;
    item->Source().SetFolder("/f/");
    item->Source().Name = name;
    item->Destination().SiteType = stLocalSystem;
    item->Destination().SetFolder("/tmp/");
    item->Destination().Name = name;
    return item;
  }
};

// One row of the table: an item put in From must stand in To after a single AdvanceStage. Nesting
// goes into MaxCacheNestingLevel.
struct StageCase {
  TTransferItemType Type;
  TTransferOperation Operation;
  TTransferStage From, To;
  int32_t Nesting;
};

TEST_F(QueuePicking, StageTable) {
  // The two itFolder rows with toListFolder differ in Nesting alone: with 0 the listing completes
  // after processing, with 2 it goes through tsPostProcessing first. The last row has From equal
  // to To, as a completed item stays where it is.
  const StageCase cases[] = {
      {itFile, toCopy, tsUnresolved, tsPending, 0},         {itFile, toMove, tsPending, tsPreProcessing, 0},
      {itFile, toCopy, tsPending, tsProcessing, 0},         {itFile, toCopy, tsProcessing, tsPostProcessing, 0},
      {itFile, toDelete, tsProcessing, tsCompleted, 0},     {itFile, toCopy, tsPostProcessing, tsCompleted, 0},
      {itFolder, toCopy, tsUnresolved, tsResolving, 0},     {itFolder, toRename, tsUnresolved, tsPending, 0},
      {itFolder, toDelete, tsPending, tsProcessing, 0},     {itFolder, toCopy, tsPending, tsPreProcessing, 0},
      {itFolder, toDelete, tsProcessing, tsPostProcessing, 0},
      {itFolder, toListFolder, tsProcessing, tsCompleted, 0}, {itFolder, toListFolder, tsProcessing, tsPostProcessing, 2},
      {itLink, toCopy, tsUnresolved, tsResolving, 0},       {itLink, toCopy, tsResolving, tsUnresolved, 0},
      {itLink, toRename, tsResolving, tsCompleted, 0},      {itLink, toCopy, tsPending, tsCompleted, 0},
      {itNone, toCopy, tsPending, tsCompleted, 0},          {itFile, toCopy, tsCompleted, tsCompleted, 0},
  };
  for (const StageCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.Type) << "/" << int(c.Operation) << "/" << int(c.From));
    TTransferQueueItem* item = Add(c.Type, c.Operation, "x");
    item->TransferStage = c.From;
    item->MaxCacheNestingLevel = c.Nesting;
    // Starting from 2 makes the reset visible: a row that changes stage must bring the count back
    // to 0, while the completed row must leave it at 2.
    item->AttemptsMade = 2;
    item->AdvanceStage();
    EXPECT_EQ(item->TransferStage, c.To);
    EXPECT_EQ(item->AttemptsMade, c.From == c.To ? 2 : 0);
  }
  // A link to be listed becomes a file and moves on as one.
  TTransferQueueItem* link = Add(itLink, toListFolder, "l");
  // One call does both things: it changes the type and takes the same step as the table's first
  // row.
  link->AdvanceStage();
  EXPECT_EQ(link->ItemType, itFile);
  EXPECT_EQ(link->TransferStage, tsPending);
}

TEST_F(QueuePicking, FindersAndPausedOperations) {
  TTransferQueueItem* file = Add(itFile, toCopy, "a");
  TTransferQueueItem* folder = Add(itFolder, toCopy, "b");
  TTransferQueueItem* mk = Add(itFolder, toCreateFolder, "c");
  // Asserted, because the picks below only mean something if all three were accepted.
  for (TTransferQueueItem* i : {file, folder, mk}) ASSERT_TRUE(manager_.Submit(i, false));
  EXPECT_EQ(file->TransferStage, tsPending);
  EXPECT_EQ(folder->TransferStage, tsUnresolved) << "resolved by a worker, not at submission";
  EXPECT_EQ(mk->TransferStage, tsPending);
  EXPECT_EQ(items_.FindNextToResolve(false), folder);
  EXPECT_EQ(items_.FindNextToProcess(false), file);
  // The file "a" would come first, so getting "c" shows that it was passed over rather than
  // removed.
  manager_.SetPausedItems(piFiles);
  EXPECT_EQ(items_.FindNextToProcess(false), mk) << "folder creations still run";
  EXPECT_EQ(items_.FindNextToResolve(false), nullptr) << "the folder copy waits too";
  manager_.SetPausedItems(piAll);
  EXPECT_EQ(items_.FindNextToProcess(false), nullptr);
  manager_.SetPausedItems(piNone);
  // Set by hand in place of a worker, so no thread is needed and the pick is repeatable.
  file->InProcess = true;
  EXPECT_EQ(items_.FindNextToProcess(false), mk) << "an item a worker holds is not picked twice";
  file->InProcess = false;
  // A held item is passed over just like one in process, yet HasWork stays true because "b" and
  // "c" are still waiting.
  file->SetHolding(true);
  EXPECT_EQ(items_.FindNextToProcess(false), mk);
  EXPECT_TRUE(items_.HasWork());
}

TEST_F(QueuePicking, DuplicateListingRequestIsRefused) {
  TTransferQueueItem* first = Add(itFolder, toListFolder, "d");
  ASSERT_TRUE(first->SubmitItem(false));
  TTransferQueueItem* second = Add(itFolder, toListFolder, "d");
  EXPECT_FALSE(second->SubmitItem(false));
  // Add had already put second in the list, so a count of 1 means the refusal took it out again.
  // The pointer is not used after this.
  EXPECT_EQ(items_.Count(), 1);
  // Differs from first in the name alone, which is enough to make it a separate request.
  TTransferQueueItem* other = Add(itFolder, toListFolder, "e");
  EXPECT_TRUE(other->SubmitItem(false));
  EXPECT_FALSE(first->SubmitItem(false)) << "submitted already";
}

TEST_F(QueuePicking, SortPutsFoldersFirstThenNamesWithoutCase) {
  for (auto [type, name] : std::vector<std::pair<TTransferItemType, std::string>>{
           {itFile, "b.txt"}, {itFolder, "Zeta"}, {itFile, "A.txt"}, {itFolder, "alpha"}, {itFile, "c"}})
    Add(type, toCopy, name);
  items_.Sort();
  std::vector<std::string> names;
  for (int i = 0; i < items_.Count(); ++i) names.push_back(items_.Item(i)->Source().Name);
  // "alpha" before "Zeta" is the pair that proves case is ignored: compared by bytes, 'Z' (0x5A)
  // would come before 'a' (0x61).
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "Zeta", "A.txt", "b.txt", "c"}));
}

TEST_F(QueuePicking, CancelFreesWhatNoWorkerHolds) {
  TTransferQueueItem* a = Add(itFile, toCopy, "a");
  TTransferQueueItem* b = Add(itFile, toCopy, "b");
  ASSERT_TRUE(a->SubmitItem(false));
  ASSERT_TRUE(b->SubmitItem(false));
  // The only difference between the two items, so it alone decides which one CancelAll may drop at
  // once.
  b->InProcess = true;
  items_.CancelAll();
  ASSERT_EQ(items_.Count(), 1);
  EXPECT_EQ(items_.Item(0), b);
  // An item in process stays in the list and is only marked; it can go once the worker lets go of
  // it, which the last lines play through with Purge.
  EXPECT_TRUE(b->RemoveWhenDoneAborting);
  EXPECT_TRUE(b->Aborted);
  b->InProcess = false;
  items_.Purge(true);
  EXPECT_EQ(items_.Count(), 0);
}

}  // namespace
}  // namespace ferlo
