#include "shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace heathstall::shell {
namespace {

struct MainQueue {
  std::mutex mu;
  std::deque<std::function<void()>> items;
  bool scheduled = false;
};

MainQueue& queue() {
  static MainQueue* q = new MainQueue();  // lives for the process: idle sources may outlast static destruction
  return *q;
}

std::atomic<std::thread::id>& main_id() {
  static std::atomic<std::thread::id> id;
  return id;
}

// The thread that stands for the main thread in checks until one is marked.
std::atomic<std::thread::id>& first_checker_id() {
  static std::atomic<std::thread::id> id;
  return id;
}

gboolean dispatch(gpointer) {
  drain_main_queue();
  return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  MainQueue& q = queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mu);
    q.items.push_back(std::move(fn));
    if (!q.scheduled) {
      q.scheduled = true;
      schedule = true;
    }
  }
  if (schedule) {
    // Always deferred, even from the main thread, so a poster never runs
    // queued work re-entrantly.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, dispatch, nullptr, nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
}

void drain_main_queue() {
  MainQueue& q = queue();
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(q.mu);
    batch.swap(q.items);
    q.scheduled = false;
  }
  for (auto& fn : batch) fn();
}

void mark_main_thread() { main_id().store(std::this_thread::get_id()); }

bool on_main_thread() { return main_id().load() == std::this_thread::get_id(); }

bool check_main_thread() {
  const std::thread::id self = std::this_thread::get_id();
  const std::thread::id marked = main_id().load();
  if (marked != std::thread::id()) return marked == self;
  std::thread::id first;
  return first_checker_id().compare_exchange_strong(first, self) || first == self;
}

}  // namespace heathstall::shell
