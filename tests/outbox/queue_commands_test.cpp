/*
 * Tests for the outbox command functions: enqueue validation and storage, the
 * per-channel-and-account back-pressure limit (including calls at the same time), listing with
 * paging, filters and optional payloads, status counts, cancel, retry and purge. Standalone tests
 * also cover payload canonicalisation and fingerprinting, ULID text and ordering, and argument
 * parsing. The DeliveryTest fixture supplies the runtime, state, transports, pool, event emitter
 * and delivery service used here. Most rows are stored through store() or bulk(), and only the
 * last test drives a real delivery.
 */
#include "outbox/commands.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "delivery_fixture.hpp"
#include "outbox/ulid.hpp"

namespace heathstall::outbox::test {
namespace {

// Rows stored without a drain, so that the table holds what a test put there.
class QueueCommandsTest : public DeliveryTest {
 protected:
  // Blocks on the enqueue coroutine and returns its result, always under kAccount.
  OutboxResult<EnqueueResult> store(std::string channel, std::string conversation, core::Json payload,
                                    std::optional<core::Json> metadata = std::nullopt) {
    EnqueueArgs args{std::move(channel), std::move(conversation), kAccount, std::move(payload), std::move(metadata)};
    return runtime_.block_on(vdk_outbox_enqueue(state_, nullptr, transports_, std::move(args)));
  }
  // The current account is set, so the enqueue checks that run before the disabled check still
  // pass.
  std::shared_ptr<OutboxState> disabled_state() {
    auto s = std::make_shared<OutboxState>(OutboxStatus::disabled("db broken"));
    s->set_current_account(kAccount);
    return s;
  }
  // Many rows at once, straight into the table.
  void bulk(int n, const std::string& state = "pending", const std::string& channel = "im") {
    // Inserts all rows in one transaction. Each row's enqueued_at and not_before equal 1000 + i,
    // so the newest of n rows has 999 + n. The literal 'acct-1' must match kAccount for the
    // back-pressure counts below to include these rows.
    auto lease = pool_->acquire();
    ASSERT_TRUE(lease);
    auto& conn = lease->connection();
    ASSERT_TRUE(conn.execute_batch("BEGIN"));
    auto stmt = conn.prepare(
        "INSERT INTO outbox (id, channel, conversation_id, account_id, payload, enqueued_at, not_before, attempts, "
        "last_error, state, expires_at, idempotency_fingerprint, metadata) VALUES (?1, ?2, 'bulk', 'acct-1', x'7b7d', "
        "?3, ?3, 0, NULL, ?4, 9999999999999, 'f', NULL)");
    ASSERT_TRUE(stmt);
    for (int i = 0; i < n; ++i) {
      // Resets the statement before each rebind so it can be run again.
      ASSERT_TRUE(stmt->reset());
      ASSERT_TRUE(stmt->bind_text(1, new_ulid()));
      ASSERT_TRUE(stmt->bind_text(2, channel));
      ASSERT_TRUE(stmt->bind_int64(3, 1000 + i));
      ASSERT_TRUE(stmt->bind_text(4, state));
      ASSERT_TRUE(stmt->run());
    }
    ASSERT_TRUE(conn.execute_batch("COMMIT"));
  }
};

TEST(PayloadBytes, CompactSortedAndFingerprinted) {
  // Keys are sorted at every depth and the output is compact, with no whitespace.
  auto bytes = payload_bytes(core::Json::parse(R"({"b":1,"a":{"d":2,"c":3}})"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"a":{"c":3,"d":2},"b":1})");
  // SHA-256 of "abc", base64url without padding.
  EXPECT_EQ(payload_fingerprint("abc"), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");
  // A 32-byte digest in base64url without padding is ceil(32 × 4 / 3) = 43 characters.
  EXPECT_EQ(payload_fingerprint(*bytes).size(), 43u);
}

TEST(Ulid, CanonicalTextAndStrictlyIncreasing) {
  std::array<std::uint8_t, 10> zero{};
  // A zero time and zero randomness encode as 26 zeros.
  EXPECT_EQ(ulid_text(0, zero), std::string(26, '0'));
  std::array<std::uint8_t, 10> ones;
  ones.fill(0xff);
  // Twenty-six base-32 characters hold 130 bits, but a ULID has 128, so the first character
  // carries only 3 bits. With every bit set, it is '7'.
  EXPECT_EQ(ulid_text((std::uint64_t{1} << 48) - 1, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // A frozen clock gives every call the same millisecond, so strict ordering has to come from the
  // random part.
  auto frozen = std::make_shared<platform::ManualClock>();
  platform::set_clock(frozen);
  std::string previous = new_ulid();
  for (int i = 0; i < 1000; ++i) {
    std::string next = new_ulid();
    ASSERT_LT(previous, next);
    // Crockford base-32: digits and capitals without I, L, O and U.
    ASSERT_EQ(next.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
    previous = next;
  }
  // Restores the default clock for later tests.
  platform::set_clock(nullptr);
}

TEST(EnqueueArgsParsing, ReasonsNameTheStruct) {
  EXPECT_EQ(parse_enqueue_args(core::Json("x")).error(), R"(invalid type: string "x", expected struct EnqueueArgs)");
  EXPECT_EQ(parse_enqueue_args(core::Json{{"channel", "im"}}).error(), "missing field `conversation_id`");
  auto ok = parse_enqueue_args(core::Json{
      {"channel", "im"}, {"conversation_id", "c"}, {"account_id", "a"}, {"payload", nullptr}, {"metadata", nullptr}});
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->metadata);
  EXPECT_TRUE(ok->payload.is_null());
  EXPECT_FALSE(parse_list_args(core::Json{{"limit", -1}}));
  // A limit below zero or of 2^32 is rejected, so the limit must fit in an unsigned 32-bit value.
  EXPECT_FALSE(parse_list_args(core::Json{{"limit", 4294967296LL}}));
  EXPECT_FALSE(parse_cancel_args(core::Json::object()));
}

TEST_F(QueueCommandsTest, EnqueueChecksInOrder) {
  auto code = [](const OutboxResult<EnqueueResult>& r) { return r ? std::string("ok") : r.error().display(); };
  // The channel must match exactly: uppercase and a leading space are both refused.
  EXPECT_EQ(store("AI", "c", 1).error(),
            VdkOutboxError::invalid_argument("channel must be 'ai', 'im' or 'chat', got 'AI'"));
  EXPECT_EQ(store(" ai", "c", 1).error(),
            VdkOutboxError::invalid_argument("channel must be 'ai', 'im' or 'chat', got ' ai'"));
  // A conversation id of only whitespace counts as empty.
  EXPECT_EQ(store("im", "   ", 1).error(), VdkOutboxError::invalid_argument("conversation_id must be non-empty"));
  EnqueueArgs blank{"im", "c", " ", 1, std::nullopt};
  EXPECT_EQ(runtime_.block_on(vdk_outbox_enqueue(state_, nullptr, transports_, std::move(blank))).error(),
            VdkOutboxError::invalid_argument("account_id must be non-empty"));
  EnqueueArgs other{"im", "c", "acct-9", 1, std::nullopt};
  // A non-blank account that differs from the session's account is refused.
  EXPECT_EQ(runtime_.block_on(vdk_outbox_enqueue(state_, nullptr, transports_, std::move(other))).error().kind(),
            OutboxErrorKind::AccountMismatch);

  // Size limit: exactly 262,144 bytes pass; one more fails, also when disabled.
  const std::string exact(262'144 - 2, 'x');
  // 262,142 characters plus the JSON string's two quotes make exactly 262,144 payload bytes.
  EXPECT_EQ(code(store("im", "c", exact)), "ok");
  auto disabled = disabled_state();
  EnqueueArgs big{"im", "c", kAccount, exact + "y", std::nullopt};
  // The size check runs before the disabled check, so the oversize error reports 262,145 bytes
  // even on a disabled outbox.
  auto too_large = runtime_.block_on(vdk_outbox_enqueue(disabled, nullptr, transports_, std::move(big)));
  EXPECT_EQ(too_large.error(), VdkOutboxError(VdkOutboxError::PayloadTooLarge{262'145}));
  EnqueueArgs small{"im", "c", kAccount, 1, std::nullopt};
  EXPECT_EQ(runtime_.block_on(vdk_outbox_enqueue(disabled, nullptr, transports_, std::move(small))).error(),
            VdkOutboxError::disabled("db broken"));
  // Without a session, the missing-session error is returned in place of the disabled one.
  disabled->clear_session();
  EnqueueArgs no_session{"im", "c", kAccount, 1, std::nullopt};
  EXPECT_EQ(runtime_.block_on(vdk_outbox_enqueue(disabled, nullptr, transports_, std::move(no_session))).error(),
            VdkOutboxError::no_session_context());
  // Of all the calls above, only the one accepted enqueue emitted an event.
  EXPECT_TRUE(emitter_->named("outbox://enqueued").size() == 1);
}

TEST_F(QueueCommandsTest, EnqueueStoresTheRow) {
  // The conversation id is stored untrimmed, and an empty metadata object is kept as "{}".
  auto ai = store("ai", " c1 ", core::Json::parse(R"({"b":1,"a":{"d":2,"c":3}})"), core::Json::object());
  auto im = store("im", "x", core::Json::parse(R"({"b":1,"a":{"d":2,"c":3}})"));
  ASSERT_TRUE(ai && im);
  EXPECT_NE(ai->id, im->id);
  EXPECT_FALSE(ai->backpressure_warn);
  auto lease = pool_->acquire();
  auto stmt = lease->connection().prepare(
      "SELECT conversation_id, payload, expires_at - enqueued_at, not_before - enqueued_at, metadata, "
      "idempotency_fingerprint, state, attempts FROM outbox ORDER BY id");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_text(0), " c1 ");
  EXPECT_EQ(stmt->column_blob(1), R"({"a":{"c":3,"d":2},"b":1})");
  // 86,400,000 ms is 24 hours of life for the ai channel.
  EXPECT_EQ(stmt->column_int64(2), 86'400'000);
  EXPECT_EQ(stmt->column_int64(3), 0);
  EXPECT_EQ(stmt->column_optional_text(4), std::optional<std::string>("{}"));
  const std::string fingerprint = stmt->column_text(5);
  EXPECT_EQ(fingerprint, payload_fingerprint(R"({"a":{"c":3,"d":2},"b":1})"));
  EXPECT_EQ(stmt->column_text(6), "pending");
  ASSERT_TRUE(*stmt->step());
  // 604,800,000 ms is 7 days for im. The same canonical payload gives the same fingerprint on both
  // rows.
  EXPECT_EQ(stmt->column_int64(2), 604'800'000);
  EXPECT_FALSE(stmt->column_optional_text(4));
  EXPECT_EQ(stmt->column_text(5), fingerprint);
  EXPECT_EQ(emitter_->named("outbox://enqueued")[0].payload, (core::Json{{"id", ai->id}, {"channel", "ai"}}));
}

TEST_F(QueueCommandsTest, BackpressureLimitAndWarning) {
  // The rows already stored in the pair count toward both the warning and the limit.
  bulk(998);
  auto r = store("im", "c", 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->backpressure_warn);  // 998 before it
  r = store("im", "c", 1);             // 999 before it: the 1,000th
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->backpressure_warn);
  auto warn = emitter_->named("outbox://backpressure_warn");
  ASSERT_EQ(warn.size(), 1u);
  // The warning reports the pair's pending count after the insert.
  EXPECT_EQ(warn[0].payload, (core::Json{{"channel", "im"}, {"account_id", kAccount}, {"pending", 1000}}));
  r = store("im", "c", 1);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->backpressure_warn);  // inside the 30-second window
  bulk(5'000 - 1'001 - 1);             // 4,999 undelivered
  EXPECT_TRUE(store("im", "c", 1));    // accepted: 5,000 now
  auto refused = store("im", "c", 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), VdkOutboxError(VdkOutboxError::Backpressure{"im", kAccount, 5000}));
  // The limit is per channel and account, so chat is still accepted.
  EXPECT_TRUE(store("chat", "c", 1));  // another pair
}

// Calls that arrive together still see each other's rows: the pair never
// holds more than the limit, and each refusal names the count it saw.
TEST_F(QueueCommandsTest, BackpressureLimitHoldsForCallsAtTheSameTime) {
  // Ten slots below the 5,000 limit, with forty calls contending for them.
  bulk(4'990);
  constexpr int kCalls = 40;
  std::mutex mu;
  std::vector<OutboxResult<EnqueueResult>> results;
  std::latch done(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    runtime_.spawn_fn([&, i]() -> core::Task<void> {
      // Four conversations share one channel and account, so the limit applies across
      // conversations.
      EnqueueArgs args{"im", "c" + std::to_string(i % 4), kAccount, i, std::nullopt};
      // Copies are moved into the coroutine so the call owns its arguments.
      auto state = state_;
      auto transports = transports_;
      auto r = co_await vdk_outbox_enqueue(std::move(state), nullptr, std::move(transports), std::move(args));
      {
        std::lock_guard lock(mu);
        results.push_back(std::move(r));
      }
      done.count_down();
    });
  }
  done.wait();
  int accepted = 0;
  for (const auto& r : results) {
    if (r) {
      ++accepted;
    } else {
      EXPECT_EQ(r.error(), VdkOutboxError(VdkOutboxError::Backpressure{"im", kAccount, 5000}));
    }
  }
  // Exactly the ten free slots are filled, and every other call is refused.
  EXPECT_EQ(accepted, 10);
  auto lease = pool_->acquire();
  ASSERT_TRUE(lease);
  // The table never exceeds the limit.
  EXPECT_EQ(lease->connection().query_int64("SELECT COUNT(*) FROM outbox WHERE channel = 'im'"), 5000);
  EXPECT_EQ(emitter_->named("outbox://enqueued").size(), 10u);
}

// Enqueues arriving together each count the rows stored before them: a burst
// stops at the limit and warns once on its way there.
TEST_F(QueueCommandsTest, EnqueuesArrivingTogetherCountEachOther) {
  // Twenty slots below the limit, filled by forty threads, each blocking on the runtime.
  bulk(4'980);
  constexpr int kAtOnce = 40;
  std::vector<std::optional<OutboxResult<EnqueueResult>>> answers(kAtOnce);
  {
    std::vector<std::thread> callers;
    // Each thread writes only its own slot, so the vector needs no lock.
    for (int i = 0; i < kAtOnce; ++i) callers.emplace_back([&, i] { answers[i] = store("im", "c", i); });
    for (auto& t : callers) t.join();
  }
  int accepted = 0;
  int warned = 0;
  int refused = 0;
  for (const auto& a : answers) {
    // Every caller got an answer.
    ASSERT_TRUE(a);
    if (*a) {
      ++accepted;
      warned += (*a)->backpressure_warn ? 1 : 0;
    } else {
      EXPECT_EQ(a->error(), VdkOutboxError(VdkOutboxError::Backpressure{"im", kAccount, 5000}));
      ++refused;
    }
  }
  EXPECT_EQ(accepted, 20);
  EXPECT_EQ(refused, 20);
  // Only one accepted enqueue in the burst carries the warning, and only one warning event is
  // emitted.
  EXPECT_EQ(warned, 1);
  EXPECT_EQ(emitter_->named("outbox://backpressure_warn").size(), 1u);
}

TEST_F(QueueCommandsTest, ListLimitsStatesAndOrder) {
  bulk(300);
  auto list = [&](ListArgs args) { return runtime_.block_on(vdk_outbox_list(state_, std::move(args))); };
  // Empty arguments use the default page of 200 and still report the full total.
  auto all = list({});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->rows.size(), 200u);
  EXPECT_EQ(all->total, 300u);
  // Newest first: the last of 300 bulk rows has enqueued_at 1000 + 299.
  EXPECT_EQ(all->rows[0].enqueued_at, 1299);  // newest first
  // A limit of 0 still returns one row.
  EXPECT_EQ(list(ListArgs{std::nullopt, 0, std::nullopt})->rows.size(), 1u);
  EXPECT_EQ(list(ListArgs{std::nullopt, 1000, std::nullopt})->rows.size(), 300u);
  bulk(600, "failed_terminal", "chat");
  // A limit of 1000 is capped at 500 rows.
  EXPECT_EQ(list(ListArgs{std::nullopt, 1000, std::nullopt})->rows.size(), 500u);
  // Duplicate states in the filter do not duplicate rows.
  auto failed = list(ListArgs{std::string("chat"), 1000, std::vector<std::string>{"failed_terminal", "failed_terminal"}});
  EXPECT_EQ(failed->rows.size(), 500u);
  EXPECT_EQ(failed->total, 600u);
  EXPECT_EQ(failed->rows[0].to_ordered_json().at("last_error"), nullptr);
  auto none = runtime_.block_on(vdk_outbox_list(disabled_state(), ListArgs{std::nullopt, std::nullopt,
                                                                             std::vector<std::string>{"sent", "PENDING"}}));
  ASSERT_TRUE(none);
  EXPECT_EQ(core::Json(none->to_ordered_json()), (core::Json{{"rows", core::Json::array()}, {"total", 0}}));
  // Channel validation comes before the disabled check.
  EXPECT_EQ(runtime_.block_on(vdk_outbox_list(disabled_state(), ListArgs{std::string("AI"), {}, {}})).error(),
            VdkOutboxError::invalid_argument("channel must be 'ai', 'im' or 'chat', got 'AI'"));
  EXPECT_EQ(runtime_.block_on(vdk_outbox_list(disabled_state(), ListArgs{})).error(),
            VdkOutboxError::disabled("db broken"));
}

// With with_payload the page gets back what it queued (to draw it again after
// a restart): the stored payload and metadata as JSON values, after
// "last_error"; without it, or with null, the listing is as it always was.
TEST_F(QueueCommandsTest, ListCarriesPayloadAndMetadataOnlyWhenAsked) {
  // The metadata is kept as given and returned unchanged as a JSON value.
  const core::Json metadata{{"chat_id", "c"}, {"provider", "anthropic"}, {"model", "m"}, {"account_id", "a"}};
  auto with_meta = store("ai", "chat-1", core::Json{{"b", 1}, {"a", {{"text", "hé \"q\""}}}}, metadata);
  auto without = store("im", "a:b", core::Json{{"content", {{"plaintext", "hi"}}}});
  ASSERT_TRUE(with_meta && without);

  struct Case {
    core::Json args;
    bool carries;
  };
  for (const Case& c :
       {Case{core::Json::object(), false}, Case{core::Json{{"with_payload", nullptr}}, false},
        Case{core::Json{{"with_payload", false}}, false}, Case{core::Json{{"with_payload", true}}, true}}) {
    SCOPED_TRACE(c.args.dump());
    auto args = parse_list_args(c.args);
    ASSERT_TRUE(args) << args.error();
    auto listed = runtime_.block_on(vdk_outbox_list(state_, std::move(*args)));
    ASSERT_TRUE(listed) << listed.error().display();
    const core::OrderedJson answer = listed->to_ordered_json();
    // Both stored rows are listed in every case.
    ASSERT_EQ(answer.at("rows").size(), 2u);
    for (const auto& row : answer.at("rows")) {
      std::vector<std::string> keys;
      for (const auto& [key, value] : row.items()) keys.push_back(key);
      // The base keys always appear in this order. payload and metadata come after last_error only
      // when asked for.
      std::vector<std::string> expected = {"id",       "channel",     "conversation_id", "account_id", "state",
                                           "attempts", "enqueued_at", "not_before",      "expires_at", "last_error"};
      if (c.carries) {
        expected.push_back("payload");
        expected.push_back("metadata");
      }
      EXPECT_EQ(keys, expected);
      if (!c.carries) continue;
      if (row.at("id") == with_meta->id) {
        // The payload comes back as its canonical JSON, with keys sorted.
        EXPECT_EQ(core::Json(row.at("payload")), (core::Json{{"a", {{"text", "hé \"q\""}}}, {"b", 1}}));
        EXPECT_EQ(core::Json(row.at("metadata")), metadata);
      } else {
        EXPECT_EQ(core::Json(row.at("payload")), (core::Json{{"content", {{"plaintext", "hi"}}}}));
        // A row stored without metadata lists it as null.
        EXPECT_TRUE(row.at("metadata").is_null());
      }
    }
  }
  // with_payload must be a boolean or null.
  EXPECT_EQ(parse_list_args(core::Json{{"with_payload", "yes"}}).error(),
            R"(invalid type: string "yes", expected a boolean)");
}

TEST_F(QueueCommandsTest, StatusCancelRetryPurge) {
  auto status = [&](StatusArgs a) { return runtime_.block_on(vdk_outbox_status(state_, std::move(a))); };
  EXPECT_EQ(core::Json(status({})->to_ordered_json()), (core::Json{{"pending", 0}, {"in_flight", 0}, {"failed_terminal", 0}}));
  auto a = store("im", "k", 1);
  auto b = store("chat", "k", 2);
  auto c = store("chat", "other", 3);
  ASSERT_TRUE(a && b && c);
  // b becomes in_flight and c becomes failed_terminal, so each state has one row.
  exec("UPDATE outbox SET state = 'in_flight' WHERE id = '" + b->id + "'");
  exec("UPDATE outbox SET state = 'failed_terminal', attempts = 12, last_error = 'x' WHERE id = '" + c->id + "'");
  // Filtering by conversation "k" counts a as pending and b as in flight.
  auto counts = status(StatusArgs{std::nullopt, std::string("k")});
  EXPECT_EQ(counts->pending, 1u);
  EXPECT_EQ(counts->in_flight, 1u);
  EXPECT_EQ(status(StatusArgs{std::string("chat"), std::nullopt})->failed_terminal, 1u);

  auto cancel = [&](std::string id) { return runtime_.block_on(vdk_outbox_cancel(state_, CancelArgs{std::move(id)})); };
  EXPECT_EQ(cancel("  ").error(), VdkOutboxError::invalid_argument("id must be non-empty"));
  // The id is not trimmed, so a leading space matches no row.
  EXPECT_EQ(cancel(" " + a->id).error(), VdkOutboxError::not_found(" " + a->id));
  EXPECT_EQ(cancel(b->id).error(), VdkOutboxError(VdkOutboxError::NotCancellable{b->id, "in_flight"}));
  EXPECT_EQ(cancel(c->id).error(), VdkOutboxError(VdkOutboxError::NotCancellable{c->id, "failed_terminal"}));
  // Only a pending row can be cancelled, and cancelling deletes it.
  EXPECT_TRUE(cancel(a->id));
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM outbox WHERE id = '" + a->id + "'"), 0);

  auto retry_without_drain = [&](std::string id) {
    return runtime_.block_on(vdk_outbox_retry_terminal(state_, nullptr, transports_, RetryTerminalArgs{std::move(id)}));
  };
  // Retry refuses a row that is in flight, with the same NotCancellable error.
  EXPECT_EQ(retry_without_drain(b->id).error(), VdkOutboxError(VdkOutboxError::NotCancellable{b->id, "in_flight"}));
  EXPECT_EQ(retry_without_drain("nope").error(), VdkOutboxError::not_found("nope"));
  const auto expires = query_int("SELECT expires_at FROM outbox WHERE id = '" + c->id + "'");
  // Retry resets a terminal row to pending, with zero attempts and no last error, and keeps its
  // expiry.
  ASSERT_TRUE(retry_without_drain(c->id));
  EXPECT_EQ(query_int("SELECT attempts FROM outbox WHERE id = '" + c->id + "' AND state = 'pending' AND last_error IS NULL"), 0);
  EXPECT_EQ(query_int("SELECT expires_at FROM outbox WHERE id = '" + c->id + "'"), expires);

  // Purge takes in-flight rows too and emits nothing.
  exec("UPDATE outbox SET expires_at = 0 WHERE id = '" + b->id + "'");
  const auto events = emitter_->events().size();
  // b is removed although it is in flight. Its expiry 0 is the only one in the past.
  auto purged = runtime_.block_on(vdk_outbox_purge_expired(state_));
  EXPECT_EQ(purged->removed, 1u);
  // A second purge finds nothing.
  EXPECT_EQ(runtime_.block_on(vdk_outbox_purge_expired(state_))->removed, 0u);
  // Purging emits no events.
  EXPECT_EQ(emitter_->events().size(), events);
  for (auto r : {runtime_.block_on(vdk_outbox_purge_expired(disabled_state())).error(),
                 runtime_.block_on(vdk_outbox_cancel(disabled_state(), CancelArgs{"x"})).error()}) {
    // On a disabled outbox, purge and cancel both return the disabled error with its reason.
    EXPECT_EQ(r, VdkOutboxError::disabled("db broken"));
  }
}

TEST_F(QueueCommandsTest, RetryOfAFailedRowWakesItsDrain) {
  // Every delivery is answered with status 400, and the row ends failed terminal.
  service_.set_responder([](const SeenRequest&, httplib::Response& res) { res.status = 400; });
  ASSERT_TRUE(enqueue("chat", "again", core::Json{{"m", 1}}));
  ASSERT_TRUE(emitter_->wait_count("outbox://failed", 1));
  const std::string id = emitter_->named("outbox://failed")[0].payload.at("id");
  // Clears the responder before the retry, so the retried delivery is not answered with 400.
  service_.set_responder(nullptr);
  // With the registry passed, the retry wakes the drain, which delivers the row.
  ASSERT_TRUE(runtime_.block_on(vdk_outbox_retry_terminal(state_, registry_, transports_, RetryTerminalArgs{id})));
  ASSERT_TRUE(emitter_->wait_count("outbox://delivered", 1));
  // Waits until the queue holds no rows.
  EXPECT_TRUE(wait_empty());
}

}  // namespace
}  // namespace heathstall::outbox::test
