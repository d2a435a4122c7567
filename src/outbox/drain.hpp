// Drains: one task per (channel, conversation) that delivers the key's rows
// one at a time in queue order (per person: a row in back-off holds the later
// ones of its person), carries each outcome out (the policy's
// decision, the store's statement, then the event), keeps AI replies and
// writes them back (outbox/writeback makes the requests); and the registry of
// running drains.
//
// Threading: DrainRegistry is shared and safe from any thread; its two maps
// are sharded, one mutex per shard; no wakers shard is held while a handles
// shard is taken. A drain is one task on the runtime. Every statement it runs
// (the row operations below) is a step of the pool's writer thread
// (OutboxPool::write_async): the task waits for the commit without holding a
// worker or a blocking thread, and resumes on its own strand, before any event
// is emitted. The claim that finds nothing due answers the key's next due
// time, so a pass ends without a query of its own.
//
// Waiting: an attempt is used by an answer of the service (but a 401), by a
// request that may have reached it (no answer in time after sending, a
// connection cut after sending, an answer that broke off) and by a fault that
// trying again soon does not mend (TLS refused, a request that cannot be
// formed), so copies stay bounded and faults end rows visibly. A row the
// session cannot send (no session context, or another person's: another
// account, or another user of the account) is not claimed; a delivery that
// reached nothing (no connection, the connect time limit), that found no
// usable context (a token the service refused included) or whose token the
// service answered with 401 puts its row back as it was and stops the
// conversation there, so no later row overtakes it. Such rows wait for a
// wake-up (OutboxState::wake: a session context set, a channel back online),
// which sweeps the signed-in person's conversations with pending rows or kept
// replies; a wake-up that came while the drain's row was in flight (its sweep
// skipped the row) makes the drain pass again at once. The conversation that
// waits for the service also tries again on a capped back-off of its own. A
// pass the database ended (a failed claim, or an outcome it could not store,
// which the drain keeps and stores before it claims anything else of the key)
// waits on a back-off too, or for a wake-up.
//
// AI replies: a delivered "ai" row's reply is kept in outbox_replies in the
// step that deletes the row (for a row the service had answered before, a
// duplicate, its question alone, with a warning: the reply never came back),
// then written back by the conversation's drain, oldest first, under the
// token of the reply's own person only: the question, the reply, the delete
// of the reply it replaces, each step recorded once done. Answers the page
// keeps (vdk_outbox_keep_reply) are written the same way. The service not ready: a back-off of its own (1 s doubled up
// to 60 s) or a wake-up; a 401: the next token (the refusal is the session's, as for deliveries); a refusal for good:
// dropped with a warning; another person signed in: it waits for its person.
//
// Events: "outbox://delivered" {id, channel} of a delivered row, for an "ai"
// row with `answer` too (kAnswerKept, kAnswerNotReceived, kAnswerNone); and
// kReplyWrittenEvent once a kept entry leaves outbox_replies through its
// write-back (stored, or refused for good), never when the reaper removes it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/runtime.hpp"
#include "log_targets.hpp"
#include "outbox/error.hpp"
#include "outbox/migrations.hpp"
#include "outbox/policy.hpp"
#include "outbox/state.hpp"
#include "outbox/store.hpp"
#include "outbox/transport.hpp"
#include "outbox/writeback.hpp"

namespace heathstall::outbox {

inline constexpr std::string_view kDrainLogTarget = log_targets::kOutboxDrain;
inline constexpr std::size_t kDrainYieldEvery = 32;

// The `answer` of a delivered "ai" row's "outbox://delivered": a reply kept
// for the write-back; none came back, since the service had answered the
// request before (a duplicate); a success with no reply to keep (an answer
// that does not read, or a row without metadata).
inline constexpr std::string_view kAnswerKept = "kept";
inline constexpr std::string_view kAnswerNotReceived = "not_received";
inline constexpr std::string_view kAnswerNone = "none";

// {conversation_id, id (the kept entry's: the row's, or the one
// vdk_outbox_keep_reply answered), reply_id (null for the question alone),
// stored (false: refused for good, or its metadata no longer reads, and
// dropped)}. No content, no token.
inline constexpr std::string_view kReplyWrittenEvent = "outbox://reply_written";

// The row operations run on the drain's task and await the pool's writer
// (OutboxPool::write_async) without holding a thread; a change is committed
// when the operation resumes, before it emits its event.

// The key's oldest pending row of the session's person, now in flight when it
// is due; while it waits out its back-off, its due time, for which the later
// rows wait (store's claim_due_row). Errors: Disabled, Pool, Sql, Join.
core::Task<OutboxResult<Claim>> claim_next_row(const OutboxState& state, Channel channel,
                                               std::string_view conversation_id, std::int64_t now);

// A claimed row that was not sent back to pending as it was (no attempt).
core::Task<OutboxResult<void>> release_claimed_row(const OutboxState& state, std::string_view id);

// Back to pending with one more attempt and a jittered not_before (at most an
// hour after the enqueue); returns the new not_before.
core::Task<OutboxResult<std::int64_t>> schedule_retry(const OutboxState& state, std::string_view id,
                                                      std::int64_t enqueued_at, std::uint64_t delay_ms,
                                                      std::string_view last_error, std::int64_t now);

core::Task<OutboxResult<void>> mark_failed_terminal(const OutboxState& state, std::string_view id,
                                                    std::string_view last_error);

// Carries the outcome out in the database, then emits its event (a refused
// token puts the row back as it was, with no event). A delivered AI row's
// `reply` (when given: its reply, or a duplicate's question alone) is kept in
// the step that deletes the row; its "outbox://delivered" says what became of
// the answer (`answer`: kept with a reply text, not_received for a duplicate,
// else none). The caller keeps `row`, `outcome` and `reply` alive until it
// resumes.
core::Task<OutboxResult<void>> apply_delivery_outcome(const OutboxState& state, const ClaimedRow& row,
                                                      const DeliveryOutcome& outcome, std::int64_t now,
                                                      const NewReply* reply = nullptr);

// A delivery that may have reached the service without an answer to
// classify, a fault (TLS, a request that cannot be formed), or one refused
// before sending for another reason than the session context: retry (its
// back-off scaled to `retry_scale_pct`) or terminal "transport_error".
core::Task<OutboxResult<void>> apply_transport_failure(const OutboxState& state, const ClaimedRow& row,
                                                       const VdkOutboxError& error, std::int64_t now,
                                                       std::uint32_t retry_scale_pct = 100);

struct DrainOptions {
  // How long a drain with nothing due and nothing owed waits for a wake-up
  // before it ends.
  std::chrono::steady_clock::duration idle_time = std::chrono::seconds(5);
  // Percentage (1..100) of every back-off delay: retries, the wait for the
  // service, the wait after a pass the database ended. 100 but in automated
  // end-to-end runs (lib/setup).
  std::uint32_t retry_scale_pct = 100;
  // Tests only: the wait for the service and the wait after a pass the
  // database ended last this long each, instead of their back-off.
  std::optional<std::chrono::milliseconds> fixed_backoff;
};

class DrainRegistry : public std::enable_shared_from_this<DrainRegistry> {
 public:
  explicit DrainRegistry(core::Runtime& runtime, DrainOptions options = {});
  DrainRegistry(const DrainRegistry&) = delete;
  DrainRegistry& operator=(const DrainRegistry&) = delete;

  core::Runtime& runtime() const { return *runtime_; }
  const DrainOptions& options() const { return options_; }

  // Diagnostics and tests: drains started, drains running (registered),
  // yields made after every 32 handled rows, deliveries that did not reach the
  // service, passes the database ended, and wake-up sweeps done (each after
  // it has woken the conversations it found).
  std::uint64_t drains_started() const { return started_.load(); }
  std::size_t running_drains() const;
  std::uint64_t yields() const { return yields_.load(); }
  std::uint64_t unreachable_deliveries() const { return unreachable_.load(); }
  std::uint64_t failed_passes() const { return failed_passes_.load(); }
  std::uint64_t sweeps() const { return sweeps_.load(); }

 private:
  friend void kick_drain(const std::shared_ptr<DrainRegistry>&, const std::shared_ptr<OutboxState>&,
                         const std::shared_ptr<OutboxTransport>&, Channel, std::string,
                         const std::shared_ptr<AiWriteback>&);
  friend std::shared_ptr<core::WakeSignal> drain_waker(DrainRegistry&, Channel, std::string_view);
  friend void deregister_drain(DrainRegistry&, Channel, std::string_view);
  friend bool end_drain_if_idle(DrainRegistry&, const DrainKey&, const core::WakeSignal&);
  friend void note_drain_yield(DrainRegistry&);
  friend void note_drain_wait(DrainRegistry&, bool unreachable);
  friend void note_drain_sweep(DrainRegistry&);

  static constexpr std::size_t kShards = 16;
  struct HandleShard {
    std::mutex mu;
    std::unordered_map<DrainKey, core::TaskHandle, DrainKeyHash> map;
  };
  struct WakerShard {
    std::mutex mu;
    std::unordered_map<DrainKey, std::shared_ptr<core::WakeSignal>, DrainKeyHash> map;
  };
  HandleShard& handle_shard(const DrainKey& key) { return handles_[DrainKeyHash{}(key) % kShards]; }
  WakerShard& waker_shard(const DrainKey& key) { return wakers_[DrainKeyHash{}(key) % kShards]; }

  core::Runtime* runtime_;
  DrainOptions options_;
  mutable std::array<HandleShard, kShards> handles_;
  std::array<WakerShard, kShards> wakers_;
  std::atomic<std::uint64_t> started_{0};
  std::atomic<std::uint64_t> yields_{0};
  std::atomic<std::uint64_t> unreachable_{0};
  std::atomic<std::uint64_t> failed_passes_{0};
  std::atomic<std::uint64_t> sweeps_{0};
};

// Makes sure a drain runs for the key and is awake: wakes the running one, or
// starts one (check and registration are one step per key).
void kick_drain(const std::shared_ptr<DrainRegistry>& registry, const std::shared_ptr<OutboxState>& state,
                const std::shared_ptr<OutboxTransport>& transport, Channel channel, std::string conversation_id,
                const std::shared_ptr<AiWriteback>& writeback);

// The key's wake signal, created on first use and never removed.
std::shared_ptr<core::WakeSignal> drain_waker(DrainRegistry& registry, Channel channel,
                                              std::string_view conversation_id);

// Removes the key's handle.
void deregister_drain(DrainRegistry& registry, Channel channel, std::string_view conversation_id);

// Starts the drain of the key with the channel's transport and write-back
// (its first pass claims what is due), or notifies the running one's wake
// signal once.
void wake_drain(const std::shared_ptr<DrainRegistry>& registry, const std::shared_ptr<OutboxState>& state,
                const TransportRegistry& transports, Channel channel, const std::string& conversation_id);

// Makes `state`'s wake-ups start or wake the drain of every conversation
// with pending rows of the session's account (read on a pooled connection,
// then kick_drain for each, on the registry's runtime). Holds the three
// weakly: they may go before the state does.
void install_drain_wakeups(const std::shared_ptr<DrainRegistry>& registry, const std::shared_ptr<OutboxState>& state,
                           const std::shared_ptr<TransportRegistry>& transports);

// The body of a drain task.
core::Task<void> outbox_drain_loop(std::string conversation_id, Channel channel, std::shared_ptr<OutboxState> state,
                                   std::shared_ptr<OutboxTransport> transport, std::shared_ptr<core::WakeSignal> signal,
                                   std::shared_ptr<DrainRegistry> registry, std::shared_ptr<AiWriteback> writeback);

}  // namespace heathstall::outbox
