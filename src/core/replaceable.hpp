// A process-wide object that tests may replace: the clock, the random source,
// the known folders, the credential store. Each is one `Replaceable` kept in
// a function-level static of its unit.
//
// `get()` answers the object last set, or the default when none is. A
// replaced object stays alive for the rest of the process, because a caller
// may still hold the reference an earlier `get()` gave it.
//
// Threading: every member may be called from any thread. `get()` takes no
// lock (it is on the path of every time query), `shared()` and `set()` do.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace heathstall::core {

template <class T>
class Replaceable {
 public:
  explicit Replaceable(std::shared_ptr<T> fallback) : fallback_(std::move(fallback)) {}
  Replaceable(const Replaceable&) = delete;
  Replaceable& operator=(const Replaceable&) = delete;

  T& get() const {
    T* current = current_.load(std::memory_order_acquire);
    return current != nullptr ? *current : *fallback_;
  }

  // The object as a shared reference, for callers that keep it.
  std::shared_ptr<T> shared() const {
    std::lock_guard lock(mu_);
    return owned_.empty() || current_.load(std::memory_order_relaxed) == nullptr ? fallback_ : owned_.back();
  }

  // Puts `object` in place of the one in use; nullptr brings back the default.
  void set(std::shared_ptr<T> object) {
    std::lock_guard lock(mu_);
    T* raw = object.get();
    if (object) owned_.push_back(std::move(object));
    current_.store(raw, std::memory_order_release);
  }

 private:
  const std::shared_ptr<T> fallback_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<T>> owned_;  // guarded by mu_; the last one is in use unless current_ is null
  std::atomic<T*> current_{nullptr};
};

}  // namespace heathstall::core
