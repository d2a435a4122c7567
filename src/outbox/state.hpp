// The one shared object of the outbox: database status, session context,
// back-pressure warning throttle and the event emitter.
//
// Threading: every operation may be called from any thread or task. Each field
// has a mutex of its own; no operation holds two of them, but for a whole
// change of the session context (set_session, clear_session), which holds
// the change mutex around the fields' own, one after another. No lock is held
// across I/O (getters return copies) or while a wake listener runs. `emit` takes the emitter under its lock
// and calls it with no lock held: events from several threads reach the
// emitter (which is thread-safe) at the same time, each source's in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/event_emitter.hpp"
#include "core/json.hpp"
#include "outbox/error.hpp"
#include "outbox/store.hpp"

namespace heathstall::outbox {

class OutboxPool;

// Ready with the database pool, or disabled with the display text of the error
// that stopped the database from opening.
class OutboxStatus {
 public:
  static OutboxStatus ready(std::shared_ptr<OutboxPool> pool) { return OutboxStatus(std::move(pool)); }
  static OutboxStatus disabled(std::string text) { return OutboxStatus(std::move(text)); }

  bool is_ready() const { return std::holds_alternative<std::shared_ptr<OutboxPool>>(value_); }
  // The pool when ready, else nullptr.
  std::shared_ptr<OutboxPool> pool() const;
  // The stored text when disabled, else absent.
  std::optional<std::string> disabled_text() const;

 private:
  explicit OutboxStatus(std::shared_ptr<OutboxPool> pool) : value_(std::move(pool)) {}
  explicit OutboxStatus(std::string text) : value_(std::move(text)) {}
  std::variant<std::shared_ptr<OutboxPool>, std::string> value_;
};

// The back-pressure warning window per (channel, account).
inline constexpr std::chrono::seconds kBackpressureWarnWindow{30};

// What may let rows that wait for it be delivered now.
enum class OutboxWake {
  SessionContext,  // a session context was set (sign-in, account switch, token refresh)
  ConnectionBack,  // a channel turned online (the "ai" probe, or the page's "im" report)
};

// Told of every wake-up, on the thread that calls `wake`, with no lock held;
// it must not block and must not call `wake` itself.
using WakeListener = std::function<void(OutboxWake)>;

class OutboxState {
 public:
  explicit OutboxState(OutboxStatus status);
  OutboxState(const OutboxState&) = delete;
  OutboxState& operator=(const OutboxState&) = delete;

  // The pool (a new shared reference) when ready; Disabled with the stored text otherwise.
  OutboxResult<std::shared_ptr<OutboxPool>> ready_pool() const;

  // Hands the event to the emitter (the application's event bus); dropped
  // silently when none is installed. An event the emitter refuses is logged
  // as "[outbox] emit {event} failed: {error}" and otherwise dropped.
  void emit(std::string_view event, const core::Json& payload) const;
  // Installs the emitter, releasing any earlier one.
  void set_emitter(std::shared_ptr<core::EventEmitter> emitter);

  // Stored unchanged (present, even if empty).
  void set_current_account(std::string account_id);
  // An empty text is stored as absent. The token's user (its `sub` claim,
  // outbox/token) is read here, once, and kept with it.
  void set_access_token(std::optional<std::string> token);
  void set_data_plane_url(std::optional<std::string> url);
  void set_supabase_url(std::optional<std::string> url);

  std::optional<std::string> access_token() const;
  // The access token unless the service has refused it (refuse_access_token):
  // what a delivery sends. A token the service answered with 401 is never
  // sent again, by a delivery or a write-back; the page's next one (a
  // different text) is.
  std::optional<std::string> usable_access_token() const;
  // Notes that the service answered `token` with 401 on `channel` (a
  // delivery's, or the write-back's: "ai"). Kept until the session holds
  // another token or is cleared; a refusal of a token the session no longer
  // holds changes nothing the deliveries see. The first refusal of the
  // token the session holds tells the page at once, so that it renews it:
  // "outbox://token_refused" {channel} (once per token: nothing more is sent
  // with it, so no more refusals of it come; a context set again with it
  // tells it again, retell_refused_access_token).
  void refuse_access_token(std::string token, Channel channel);
  bool is_refused_access_token(std::string_view token) const;
  // Tells the page again, with the channel of the refusal, when the token in
  // force is one the service has refused: a page loaded again hands over the
  // token it holds, and since nothing is sent with it no refusal would come
  // to tell it. Called after each session context is set.
  void retell_refused_access_token() const;
  // The user the access token names; absent without a token, or when its
  // claims do not name one.
  std::optional<std::string> session_user() const;
  std::optional<std::string> data_plane_url() const;
  std::optional<std::string> supabase_url() const;

  // Makes all four session fields absent (one lock after another).
  void clear_session();
  // Stores a whole session context (the four setters, in their order) as one
  // change: a session_snapshot never sees part of it.
  void set_session(std::string account_id, std::optional<std::string> access_token,
                   std::optional<std::string> data_plane_url, std::optional<std::string> supabase_url);

  // The session fields as one consistent whole: taken between whole changes
  // made by set_session and clear_session (a change under way is waited out;
  // it holds its locks only for the copies).
  struct SessionSnapshot {
    std::optional<std::string> account_id;
    std::optional<std::string> access_token;
    std::optional<std::string> user_id;  // the token's user
    std::optional<std::string> supabase_url;
    // The signed-in person: the account and the token's user; absent without an account.
    std::optional<Person> person() const;
  };
  SessionSnapshot session_snapshot() const;

  // Success when `presented` equals the session account byte for byte;
  // NoSessionContext without an account; AccountMismatch otherwise.
  OutboxResult<void> check_account(std::string_view presented) const;
  // The session account (a copy), absent without a context.
  std::optional<std::string> session_account() const;
  // The signed-in person: the session account and the token's user (absent
  // without a context), from one snapshot. Rows are claimed, listed, counted
  // and written back only for this person (store's Person).
  std::optional<Person> session_person() const;

  // Adds a listener of wake-ups (the drains' sweep and the connection
  // monitor add theirs at start-up); listeners stay for the state's life.
  void add_wake_listener(WakeListener listener);
  // Counts the wake-up, then tells every listener, in the order they were
  // added.
  void wake(OutboxWake why) const;
  // Wake-ups so far. A drain reads it before a claim: a wake-up that came
  // while its row was in flight (and whose sweep skipped the row's
  // conversation) shows as a changed count once the row is back.
  std::uint64_t wake_count() const { return wake_count_.load(); }

  // True (and recorded) when no warning was granted for the pair within the
  // last 30 whole seconds of the monotonic clock (platform::clock()).
  // The window is the person's: `user_id` is the user of the token in force
  // (absent: the account's rows without a user).
  bool should_warn_backpressure(std::string_view channel, std::string_view account_id,
                                const std::optional<std::string>& user_id = std::nullopt);

 private:
  // Whole changes of the session context: one at a time (the mutex, taken
  // before a field's own), each between two steps of the counter, which is
  // odd while one is under way.
  std::mutex session_change_mu_;
  std::atomic<std::uint64_t> session_epoch_{0};
  mutable std::mutex status_mu_;
  OutboxStatus status_;
  mutable std::mutex current_account_mu_;
  std::optional<std::string> current_account_;
  mutable std::mutex access_token_mu_;
  std::optional<std::string> access_token_;
  std::optional<std::string> access_user_;  // under access_token_mu_
  mutable std::mutex refused_token_mu_;
  std::optional<std::string> refused_token_;
  Channel refused_channel_ = Channel::Ai;  // under refused_token_mu_: the channel of that refusal
  mutable std::mutex data_plane_url_mu_;
  std::optional<std::string> data_plane_url_;
  mutable std::mutex supabase_url_mu_;
  std::optional<std::string> supabase_url_;
  mutable std::mutex backpressure_mu_;
  std::map<std::tuple<std::string, std::string, std::optional<std::string>>, std::chrono::steady_clock::time_point,
           std::less<>>
      backpressure_;
  mutable std::mutex emitter_mu_;
  std::shared_ptr<core::EventEmitter> emitter_;
  mutable std::mutex wake_listeners_mu_;
  std::vector<std::shared_ptr<const WakeListener>> wake_listeners_;
  mutable std::atomic<std::uint64_t> wake_count_{0};
};

}  // namespace heathstall::outbox
