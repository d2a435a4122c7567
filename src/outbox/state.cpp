/*
 * Keeps the outbox's shared state. It holds the pool or the text explaining why it is disabled,
 * the event emitter, and the signed-in session: account, access token and its subject, and service
 * URLs. It also records a refused token, the wake listeners, and the time of the last backpressure
 * warning per key. Each field has its own mutex, and getters copy the value out under it.
 * set_session and clear_session increment session_epoch_ before and after their writes, under
 * session_change_mu_. session_snapshot retries until the epoch is even and unchanged across its
 * reads, so a snapshot never mixes fields from before and after such a change. emit and wake copy
 * the emitter or listener list under the lock and make their calls after releasing it.
 */
#include "outbox/state.hpp"

#include <fmt/format.h>

#include <thread>

#include "core/log.hpp"
#include "outbox/token.hpp"
#include "platform/clock.hpp"

namespace heathstall::outbox {

namespace {

// An empty string is treated as absent, so callers never store "".
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

std::shared_ptr<OutboxPool> OutboxStatus::pool() const {
  if (const auto* pool = std::get_if<std::shared_ptr<OutboxPool>>(&value_)) return *pool;
  return nullptr;
}

std::optional<std::string> OutboxStatus::disabled_text() const {
  if (const auto* text = std::get_if<std::string>(&value_)) return *text;
  return std::nullopt;
}

OutboxState::OutboxState(OutboxStatus status) : status_(std::move(status)) {}

OutboxResult<std::shared_ptr<OutboxPool>> OutboxState::ready_pool() const {
  std::lock_guard lock(status_mu_);
  if (auto pool = status_.pool()) return pool;
  // When the status holds neither a pool nor a text, the disabled error carries an empty text.
  return std::unexpected(VdkOutboxError::disabled(status_.disabled_text().value_or(std::string())));
}

void OutboxState::emit(std::string_view event, const core::Json& payload) const {
  std::shared_ptr<core::EventEmitter> emitter;
  {
    std::lock_guard lock(emitter_mu_);
    // The emitter is copied under the lock and called outside it, so a call into it never holds
    // emitter_mu_.
    emitter = emitter_;
  }
  if (!emitter) return;
  auto sent = emitter->emit(event, payload);
  // A failed emit is only logged; the caller is not told.
  if (!sent) core::log::plain(core::log::Level::Warn, fmt::format("[outbox] emit {} failed: {}", event, sent.error()));
}

void OutboxState::set_emitter(std::shared_ptr<core::EventEmitter> emitter) {
  std::shared_ptr<core::EventEmitter> previous;
  {
    std::lock_guard lock(emitter_mu_);
    // The lock is held only for the swap.
    previous = std::exchange(emitter_, std::move(emitter));
  }
  // `previous` is released here, outside the lock.
}

void OutboxState::set_current_account(std::string account_id) {
  std::lock_guard lock(current_account_mu_);
  current_account_ = std::move(account_id);
}

void OutboxState::set_access_token(std::optional<std::string> token) {
  token = non_empty(std::move(token));
  {
    // A refusal holds for the token it was about only.
    std::lock_guard lock(refused_token_mu_);
    // The comparison runs after empty tokens are normalized. Example: if "A" was refused and "B"
    // arrives, the refusal is cleared; if "A" arrives again, it stands.
    if (refused_token_ != token) refused_token_.reset();
  }
  // The subject is derived outside both locks and is absent whenever the token is.
  std::optional<std::string> user = token ? token_subject(*token) : std::nullopt;
  std::lock_guard lock(access_token_mu_);
  access_token_ = std::move(token);
  access_user_ = std::move(user);
}

std::optional<std::string> OutboxState::usable_access_token() const {
  auto token = access_token();
  if (!token) return token;
  std::lock_guard lock(refused_token_mu_);
  // A token equal to the refused one reads as absent, so callers skip it without clearing it.
  if (refused_token_ == token) return std::nullopt;
  return token;
}

void OutboxState::refuse_access_token(std::string token, Channel channel) {
  // The page is told only of the token in force; the two locks are taken one
  // after the other.
  const bool in_force = access_token() == token;
  {
    std::lock_guard lock(refused_token_mu_);
    // Refusing the same token a second time records nothing new and sends no second event.
    if (refused_token_ == token) return;
    refused_token_ = std::move(token);
    refused_channel_ = channel;
  }
  // A refusal of a token no longer in force is still recorded, but the page is not told of it.
  if (in_force) emit("outbox://token_refused", core::Json{{"channel", channel_text(channel)}});
}

void OutboxState::retell_refused_access_token() const {
  const auto token = access_token();
  if (!token) return;
  Channel channel;
  {
    std::lock_guard lock(refused_token_mu_);
    // The event is repeated only when the token in force is the refused one.
    if (refused_token_ != token) return;
    channel = refused_channel_;
  }
  emit("outbox://token_refused", core::Json{{"channel", channel_text(channel)}});
}

bool OutboxState::is_refused_access_token(std::string_view token) const {
  std::lock_guard lock(refused_token_mu_);
  return refused_token_ && *refused_token_ == token;
}

void OutboxState::set_data_plane_url(std::optional<std::string> url) {
  url = non_empty(std::move(url));
  std::lock_guard lock(data_plane_url_mu_);
  data_plane_url_ = std::move(url);
}

void OutboxState::set_supabase_url(std::optional<std::string> url) {
  url = non_empty(std::move(url));
  std::lock_guard lock(supabase_url_mu_);
  supabase_url_ = std::move(url);
}

std::optional<std::string> OutboxState::access_token() const {
  std::lock_guard lock(access_token_mu_);
  return access_token_;
}

std::optional<std::string> OutboxState::session_user() const {
  std::lock_guard lock(access_token_mu_);
  return access_user_;
}

std::optional<std::string> OutboxState::data_plane_url() const {
  std::lock_guard lock(data_plane_url_mu_);
  return data_plane_url_;
}

std::optional<std::string> OutboxState::supabase_url() const {
  std::lock_guard lock(supabase_url_mu_);
  return supabase_url_;
}

void OutboxState::clear_session() {
  std::lock_guard change(session_change_mu_);
  // The epoch becomes odd, so concurrent session_snapshot calls wait until the final increment
  // makes it even again.
  session_epoch_.fetch_add(1, std::memory_order_acq_rel);
  {
    std::lock_guard lock(current_account_mu_);
    current_account_.reset();
  }
  {
    std::lock_guard lock(access_token_mu_);
    access_token_.reset();
    access_user_.reset();
  }
  {
    std::lock_guard lock(refused_token_mu_);
    refused_token_.reset();
  }
  {
    std::lock_guard lock(data_plane_url_mu_);
    data_plane_url_.reset();
  }
  {
    std::lock_guard lock(supabase_url_mu_);
    supabase_url_.reset();
  }
  session_epoch_.fetch_add(1, std::memory_order_acq_rel);
}

void OutboxState::set_session(std::string account_id, std::optional<std::string> access_token,
                              std::optional<std::string> data_plane_url, std::optional<std::string> supabase_url) {
  std::lock_guard change(session_change_mu_);
  // session_change_mu_ serializes writers; each set_* call below still takes its own field's lock.
  session_epoch_.fetch_add(1, std::memory_order_acq_rel);
  set_current_account(std::move(account_id));
  set_access_token(std::move(access_token));
  set_data_plane_url(std::move(data_plane_url));
  set_supabase_url(std::move(supabase_url));
  session_epoch_.fetch_add(1, std::memory_order_acq_rel);
}

std::optional<Person> OutboxState::SessionSnapshot::person() const {
  if (!account_id) return std::nullopt;
  return Person{*account_id, user_id};
}

OutboxState::SessionSnapshot OutboxState::session_snapshot() const {
  for (;;) {
    const std::uint64_t before = session_epoch_.load(std::memory_order_acquire);
    // An odd epoch means a change is under way, so the thread yields and reads it again.
    if (before % 2 != 0) {
      std::this_thread::yield();
      continue;
    }
    SessionSnapshot snapshot;
    snapshot.account_id = session_account();
    {
      std::lock_guard lock(access_token_mu_);
      snapshot.access_token = access_token_;
      snapshot.user_id = access_user_;
    }
    // data_plane_url is not part of the snapshot.
    snapshot.supabase_url = supabase_url();
    // An unchanged epoch proves that no set_session or clear_session overlapped these reads.
    if (session_epoch_.load(std::memory_order_acquire) == before) return snapshot;
  }
}

OutboxResult<void> OutboxState::check_account(std::string_view presented) const {
  std::optional<std::string> current;
  {
    std::lock_guard lock(current_account_mu_);
    current = current_account_;
  }
  // With no account set, any presented account is rejected as having no session context.
  if (!current) return std::unexpected(VdkOutboxError::no_session_context());
  if (*current == presented) return {};
  // The error carries both the presented account and the current one.
  return std::unexpected(VdkOutboxError::AccountMismatch{std::string(presented), std::move(*current)});
}

std::optional<std::string> OutboxState::session_account() const {
  std::lock_guard lock(current_account_mu_);
  return current_account_;
}

std::optional<Person> OutboxState::session_person() const { return session_snapshot().person(); }

void OutboxState::add_wake_listener(WakeListener listener) {
  // Listeners are held by shared_ptr, so the copy taken in wake keeps them alive even if the list
  // changes.
  auto shared = std::make_shared<const WakeListener>(std::move(listener));
  std::lock_guard lock(wake_listeners_mu_);
  wake_listeners_.push_back(std::move(shared));
}

void OutboxState::wake(OutboxWake why) const {
  // Counted even when there are no listeners.
  wake_count_.fetch_add(1);
  std::vector<std::shared_ptr<const WakeListener>> listeners;
  {
    std::lock_guard lock(wake_listeners_mu_);
    listeners = wake_listeners_;
  }
  // Listeners run outside the lock, in the order they were added; one added during this call is
  // not run this time.
  for (const auto& listener : listeners) (*listener)(why);
}

bool OutboxState::should_warn_backpressure(std::string_view channel, std::string_view account_id,
                                           const std::optional<std::string>& user_id) {
  const auto now = platform::clock().monotonic_now();
  std::lock_guard lock(backpressure_mu_);
  // The user id is part of the key, so an absent user and a present one are tracked separately.
  auto key = std::make_tuple(std::string(channel), std::string(account_id), user_id);
  auto it = backpressure_.find(key);
  if (it != backpressure_.end()) {
    // A stored time later than now counts as zero elapsed.
    auto elapsed = now > it->second ? now - it->second : std::chrono::steady_clock::duration::zero();
    // Inside the window, the call returns false without refreshing the stored time, so the window
    // is measured from the last warning. Example: after a warning at time t, calls before t plus
    // the window return false; the first call at or after it returns true and starts a new window.
    if (std::chrono::duration_cast<std::chrono::seconds>(elapsed) < kBackpressureWarnWindow) return false;
    it->second = now;
    return true;
  }
  // The first call for a key always warns.
  backpressure_.emplace(std::move(key), now);
  return true;
}

}  // namespace heathstall::outbox
