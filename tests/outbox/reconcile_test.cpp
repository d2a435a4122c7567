/*
 * Checks the IM cursor bookkeeping directly against the pool. observe_im_seq compares a sequence
 * number with a conversation's stored cursor and takes one of three paths: it ignores the number
 * as stale, advances the cursor by one, or records the skipped range as a gap and jumps.
 * read_im_cursor returns the cursor with its gaps, and clear_filled_gaps deletes gaps lying wholly
 * inside a range. Triggers and a replacement view make writes or reads fail, showing that an
 * observation commits its gap and cursor together or not at all. vdk_im_cursor and its argument
 * parser are tested last.
 */
#include "outbox/reconcile.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "outbox/connection_commands.hpp"
#include "outbox/outbox_fixture.hpp"

namespace heathstall::outbox {
namespace {

using core::Json;
using Kind = SeqOutcome::Kind;

class ReconcileTest : public test::OutboxEnvTest {
 protected:
  void SetUp() override {
    OutboxEnvTest::SetUp();
    PoolSettings settings;
    settings.max_size = 3;
    auto pool = open_outbox_pool(settings);
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    state_ = std::make_shared<OutboxState>(OutboxStatus::ready(pool_));
  }
  void TearDown() override {
    rt_.shutdown();
    state_.reset();
    pool_.reset();
    OutboxEnvTest::TearDown();
  }

  // On failure the error is reported and stale is returned as a placeholder, so a case still runs
  // its later checks. The default now of 1'000 is the detected_at every gap gets unless a time is
  // passed.
  SeqOutcome observe(const std::string& id, std::int64_t seq, std::int64_t now = 1'000) {
    auto r = observe_im_seq(*pool_, id, seq, now);
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(SeqOutcome::stale());
  }
  // A failed read records the test failure and gives a default ImCursor.
  ImCursor cursor(const std::string& id) {
    auto r = read_im_cursor(*pool_, id);
    EXPECT_TRUE(r) << r.error().display();
    return r.value_or(ImCursor{});
  }
  // The stored last_updated of the conversation, or -1 without a row.
  std::int64_t last_updated(const std::string& id) {
    auto lease = pool_->acquire();
    auto stmt = (*lease)->prepare("SELECT last_updated FROM im_inbox_cursor WHERE conversation_id = ?1");
    EXPECT_TRUE(stmt->bind_text(1, id));
    auto row = stmt->step();
    // step() reports whether a row exists, so -1 means no row rather than a stored value.
    return *row ? stmt->column_int64(0) : -1;
  }
  void exec(std::string_view sql) {
    auto lease = pool_->acquire();
    ASSERT_TRUE(lease);
    auto r = (*lease)->execute_batch(sql);
    ASSERT_TRUE(r) << r.error().display();
  }

  core::Runtime rt_;
  std::shared_ptr<OutboxPool> pool_;
  std::shared_ptr<OutboxState> state_;
};

TEST_F(ReconcileTest, ObservationsMoveTheCursorAndRecordSkippedRanges) {
  struct Obs {
    std::int64_t seq;
    SeqOutcome outcome;
    std::int64_t cursor_after;
  };
  struct Case {
    const char* name;
    std::vector<Obs> steps;
    std::vector<Gap> gaps;
  };
  // A new id counts as cursor 0, so 5 records 1..4 and moves to 5. In "jump from a cursor", 1
  // advances, 5 records 2..4, 9 records 6..8, and 10 is cursor+1 and advances. A number at or
  // below the cursor is stale, including 0 and negatives on a new conversation. A skip of one
  // records the one-number gap 1..1.
  const Case cases[] = {
      {"in order", {{1, SeqOutcome::advanced(), 1}, {2, SeqOutcome::advanced(), 2}}, {}},
      {"jump on a new conversation", {{5, SeqOutcome::gap_recorded(1, 4), 5}}, {{1, 4, 1'000}}},
      {"duplicate and older than the cursor",
       {{5, SeqOutcome::gap_recorded(1, 4), 5}, {5, SeqOutcome::stale(), 5}, {3, SeqOutcome::stale(), 5}},
       {{1, 4, 1'000}}},
      {"jump from a cursor",
       {{1, SeqOutcome::advanced(), 1}, {5, SeqOutcome::gap_recorded(2, 4), 5}, {9, SeqOutcome::gap_recorded(6, 8), 9},
        {10, SeqOutcome::advanced(), 10}},
       {{2, 4, 1'000}, {6, 8, 1'000}}},
      {"zero and negative on a new conversation", {{0, SeqOutcome::stale(), 0}, {-3, SeqOutcome::stale(), 0}}, {}},
      {"skip of exactly one", {{2, SeqOutcome::gap_recorded(1, 1), 2}}, {{1, 1, 1'000}}},
  };
  // Each case gets its own id conv-0, conv-1 and so on; the zero-and-negative case is the fifth,
  // hence conv-4 below.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "conv-" + std::to_string(n++);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.seq);
      EXPECT_EQ(observe(id, step.seq), step.outcome);
      EXPECT_EQ(cursor(id).last_seq, step.cursor_after);
    }
    EXPECT_EQ(cursor(id).gaps, c.gaps);
  }
  // A stale number creates no row and writes nothing.
  EXPECT_EQ(last_updated("conv-4"), -1);
}

TEST_F(ReconcileTest, StaleObservationLeavesTheTimeUntouched) {
  // 5 first writes the row at time 100. The stale calls at 200 and 300 leave that time in place,
  // and the next gap at 400 updates it and is stamped 400.
  EXPECT_EQ(observe("c", 5, 100), SeqOutcome::gap_recorded(1, 4));
  EXPECT_EQ(observe("c", 5, 200), SeqOutcome::stale());
  EXPECT_EQ(observe("c", 3, 300), SeqOutcome::stale());
  EXPECT_EQ(last_updated("c"), 100);
  EXPECT_EQ(observe("c", 9, 400), SeqOutcome::gap_recorded(6, 8));
  EXPECT_EQ(last_updated("c"), 400);
  EXPECT_EQ(cursor("c").gaps, (std::vector<Gap>{{1, 4, 100}, {6, 8, 400}}));
}

TEST_F(ReconcileTest, IdsAreUsedUnchanged) {
  // The leading space is kept: " c" gets its own cursor, and "c" stays at 0.
  EXPECT_EQ(observe(" c", 3), SeqOutcome::gap_recorded(1, 2));
  EXPECT_EQ(cursor("c").last_seq, 0);
  EXPECT_EQ(cursor(" c").last_seq, 3);
}

TEST_F(ReconcileTest, GapAndCursorMoveTogetherOrNotAtAll) {
  EXPECT_EQ(observe("c", 5), SeqOutcome::gap_recorded(1, 4));
  // A cursor write that fails after the gap insert: the whole observation is rolled back.
  exec(
      "CREATE TRIGGER refuse_99 BEFORE UPDATE ON im_inbox_cursor WHEN NEW.last_seq = 99 "
      "BEGIN SELECT RAISE(ABORT, 'cursor refused'); END;");
  // Observing 99 from 5 would insert gap 6..98 before the cursor update; the abort undoes that
  // insert too, so only 1..4 remains.
  auto failed = observe_im_seq(*pool_, "c", 99, 2'000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), OutboxErrorKind::Sql);
  EXPECT_NE(failed.error().display().find("cursor refused"), std::string::npos) << failed.error().display();
  EXPECT_EQ(cursor("c").last_seq, 5);
  EXPECT_EQ(cursor("c").gaps, (std::vector<Gap>{{1, 4, 1'000}}));
  // A new conversation whose first cursor insert fails keeps no gap either.
  exec(
      "CREATE TRIGGER refuse_new BEFORE INSERT ON im_inbox_cursor WHEN NEW.last_seq = 50 "
      "BEGIN SELECT RAISE(ABORT, 'cursor refused'); END;");
  // For a new conversation the cursor row is inserted; 50 would also record 1..49, which is rolled
  // back with it.
  ASSERT_FALSE(observe_im_seq(*pool_, "d", 50, 2'000));
  EXPECT_EQ(cursor("d").last_seq, 0);
  EXPECT_TRUE(cursor("d").gaps.empty());
  // The pool still works after the failed transactions: 6 advances from 5.
  EXPECT_EQ(observe("c", 6), SeqOutcome::advanced());
}

TEST_F(ReconcileTest, AnUnreadableCursorFailsInsteadOfCountingAsZero) {
  // The cursor table replaced by a view whose read fails (integer overflow)
  // while its writes still land in the real table.
  exec(
      "ALTER TABLE im_inbox_cursor RENAME TO real_cursor;"
      "CREATE VIEW im_inbox_cursor AS SELECT conversation_id, "
      "CASE WHEN last_seq > 0 THEN abs(-9223372036854775807 - 1) ELSE last_seq END AS last_seq, last_updated "
      "FROM real_cursor;"
      "CREATE TRIGGER v_ins INSTEAD OF INSERT ON im_inbox_cursor BEGIN INSERT OR IGNORE INTO real_cursor "
      "VALUES (NEW.conversation_id, NEW.last_seq, NEW.last_updated); END;"
      "CREATE TRIGGER v_upd INSTEAD OF UPDATE ON im_inbox_cursor BEGIN UPDATE real_cursor SET last_seq = "
      "NEW.last_seq, last_updated = NEW.last_updated WHERE conversation_id = OLD.conversation_id; END;"
      "INSERT INTO real_cursor VALUES ('c', 5, 10);");
  // 3 is below the real cursor 5 and would be stale; read as 0, it would instead record gap 1..2.
  // The read fails with Sql, and neither table changes.
  auto r = observe_im_seq(*pool_, "c", 3, 2'000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutboxErrorKind::Sql);
  auto lease = pool_->acquire();
  EXPECT_EQ(*(*lease)->query_int64("SELECT last_seq FROM real_cursor WHERE conversation_id = 'c'"), 5);
  EXPECT_EQ(*(*lease)->query_int64("SELECT COUNT(*) FROM im_inbox_gaps"), 0);
}

TEST_F(ReconcileTest, ClearingDeletesOnlyGapsWhollyInside) {
  exec(
      "INSERT INTO im_inbox_gaps VALUES ('c', 3, 4, 1), ('c', 6, 8, 1), ('c', 9, 12, 1), ('other', 3, 4, 1);"
      "INSERT INTO im_inbox_gaps VALUES ('c', 20, 20, 1), ('c', 22, 25, 1);");
  struct Case {
    std::int64_t from, to;
    std::uint64_t deleted;
    std::vector<std::int64_t> starts_left;
  };
  // Traced on the gaps above: 1..10 deletes 3..4 and 6..8, and 20..20 deletes the one-number gap.
  // 23..30 keeps 22..25 because that gap starts below 23, and 9..25 takes the last two. The
  // "other" row is never touched.
  const Case cases[] = {
      {1, 10, 2, {9, 20, 22}},
      {10, 12, 0, {9, 20, 22}},  // 9..12 reaches below 10: stays whole
      {20, 20, 1, {9, 22}},
      {23, 30, 0, {9, 22}},
      {9, 25, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto r = clear_filled_gaps(*pool_, "c", c.from, c.to);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.deleted);
    std::vector<std::int64_t> starts;
    for (const auto& g : cursor("c").gaps) starts.push_back(g.gap_start);
    EXPECT_EQ(starts, c.starts_left);
  }
  EXPECT_EQ(cursor("other").gaps.size(), 1u);
}

TEST_F(ReconcileTest, CursorCommandAnswersAndChecksItsId) {
  // An id never observed answers last_seq 0 and an empty gap list rather than an error.
  auto fresh = rt_.block_on(vdk_im_cursor(state_, ImCursorArgs{"never-seen"}));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Json(fresh->to_ordered_json()), (Json{{"last_seq", 0}, {"gaps", Json::array()}}));

  observe(" spaced", 9, 77);
  auto spaced = rt_.block_on(vdk_im_cursor(state_, ImCursorArgs{" spaced"}));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(Json(spaced->to_ordered_json()),
            (Json{{"last_seq", 9}, {"gaps", {{{"gap_start", 1}, {"gap_end", 8}, {"detected_at", 77}}}}}));

  // Blank means white space only, including the ideographic space and tab. An id with other
  // characters is used as given, as " spaced" shows.
  for (const char* blank : {"", "   ", "\u3000\t"}) {
    auto r = rt_.block_on(vdk_im_cursor(state_, ImCursorArgs{blank}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_json(), (Json{{"kind", "InvalidArgument"}, {"detail", "conversation_id must be non-empty"}}));
  }
  auto disabled = std::make_shared<OutboxState>(OutboxStatus::disabled("outbox is broken"));
  // A disabled outbox refuses the cursor read.
  auto r = rt_.block_on(vdk_im_cursor(disabled, ImCursorArgs{"c"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), OutboxErrorKind::Disabled);
}

TEST(ImCursorArgsTest, ArgumentsAreCheckedByStructName) {
  // Extra fields are ignored; the argument must be an object with a string conversation_id, and
  // error texts name the struct.
  EXPECT_EQ(parse_im_cursor_args(Json{{"conversation_id", "c"}, {"extra", 1}})->conversation_id, "c");
  EXPECT_EQ(parse_im_cursor_args(Json::object()).error(), "missing field `conversation_id`");
  EXPECT_EQ(parse_im_cursor_args(Json{{"conversation_id", 5}}).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(parse_im_cursor_args(Json("x")).error(), "invalid type: string \"x\", expected struct ImCursorArgs");
}

}  // namespace
}  // namespace heathstall::outbox
