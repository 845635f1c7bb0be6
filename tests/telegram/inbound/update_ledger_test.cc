#include "telegram/inbound/update_ledger.h"

#include <gtest/gtest.h>

namespace telegram {
namespace {

sharedUpdate u(int64_t id) { return std::make_shared<const base::Json>(base::Json{{"update_id", id}}); }

// The confirmable offset never passes an update that is not handled or
// recorded, whatever order the chats finish in.
TEST(UpdateLedgerTest, OffsetIsTheHandledPrefix) {
  updateLedger l;
  for (int64_t id : {5, 6, 7, 8}) ASSERT_EQ(l.admit(id, u(id)), updateLedger::admission::fresh);
  EXPECT_EQ(l.confirmable(), 5);
  (void)l.handled(6);
  EXPECT_EQ(l.confirmable(), 5);  // 5 still runs
  (void)l.handled(5);
  EXPECT_EQ(l.confirmable(), 7);
  l.refuse(7);  // a full queue: Telegram gives it again
  (void)l.handled(8);
  EXPECT_EQ(l.confirmable(), 7);
  EXPECT_EQ(l.inFlight(), 0u);
  EXPECT_EQ(l.admit(7, u(7)), updateLedger::admission::fresh);
  l.unrun(7);  // a stop kept it from running: it still holds the offset
  EXPECT_EQ(l.confirmable(), 7);
  ASSERT_EQ(l.forRecord(7).open.size(), 1u);
  EXPECT_EQ(l.forRecord(7).handledAbove, (std::vector<int64_t>{8}));
  (void)l.handled(7);
  EXPECT_EQ(l.confirmable(), 9);
}

TEST(UpdateLedgerTest, UpdatesGivenAgainAreKnown) {
  updateLedger l;
  ASSERT_EQ(l.admit(3, u(3)), updateLedger::admission::fresh);
  EXPECT_EQ(l.admit(3, u(3)), updateLedger::admission::duplicate);  // still queued
  (void)l.handled(3);
  EXPECT_EQ(l.admit(3, u(3)), updateLedger::admission::duplicate);  // handled, not yet confirmed
  (void)l.confirmed(4);
  EXPECT_EQ(l.admit(3, u(3)), updateLedger::admission::below);
  l.admitHandled(9);  // handled before a restart
  EXPECT_EQ(l.admit(9, u(9)), updateLedger::admission::duplicate);
}

// Recorded updates do not hold the offset; their record is due for deletion
// once all of them are handled, and until then a stop still names the
// handled ones.
TEST(UpdateLedgerTest, RecordsLetTheOffsetMoveOn) {
  updateLedger l;
  for (int64_t id : {1, 2, 3}) ASSERT_EQ(l.admit(id, u(id)), updateLedger::admission::fresh);
  l.recorded({1, 2}, "updates-1");
  EXPECT_EQ(l.confirmable(), 3);
  (void)l.handled(3);
  EXPECT_EQ(l.confirmable(), 4);
  EXPECT_TRUE(l.confirmed(4).empty());
  EXPECT_EQ(l.handled(1), "");
  EXPECT_EQ(l.forRecord(4).handledAbove, (std::vector<int64_t>{1}));  // its record is still stored
  EXPECT_EQ(l.handled(2), "updates-1");
  // Named until the record's delete is done.
  EXPECT_EQ(l.forRecord(4).handledAbove, (std::vector<int64_t>{1, 2}));
  l.recordDeleted("updates-1");
  EXPECT_TRUE(l.forRecord(4).handledAbove.empty());

  // Handled while its record was written: the record is due at once, and
  // named until it is gone.
  ASSERT_EQ(l.admit(7, u(7)), updateLedger::admission::fresh);
  (void)l.handled(7);
  EXPECT_TRUE(l.recorded({7}, "updates-7"));
  (void)l.confirmed(8);
  EXPECT_EQ(l.forRecord(8).handledAbove, (std::vector<int64_t>{7}));

  // A perception on its way to the host counts as handled for a stop.
  ASSERT_EQ(l.admit(9, u(9)), updateLedger::admission::fresh);
  l.emitting(9);
  EXPECT_TRUE(l.forRecord(9).open.empty());
  EXPECT_EQ(l.forRecord(9).handledAbove, (std::vector<int64_t>{7, 9}));
  l.unrun(9);  // it was not written after all
  EXPECT_EQ(l.forRecord(9).open.size(), 1u);

  // Read back at a start: a handled id is not run again.
  updateLedger next;
  next.admitHandled(5);
  EXPECT_FALSE(next.admitRecorded(5, "updates-5"));
  EXPECT_TRUE(next.admitRecorded(6, "updates-5"));
  next.noteHandledRecord("handled-7", 5);
  EXPECT_TRUE(next.confirmed(5).empty());
  EXPECT_EQ(next.confirmed(6), (std::vector<std::string>{"handled-7"}));
  EXPECT_EQ(next.handled(6), "updates-5");
}

}  // namespace
}  // namespace telegram
