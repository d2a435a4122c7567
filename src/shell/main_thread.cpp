#include "shell/main_thread.hpp"

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <glib.h>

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

std::thread::id& main_id() {
  static std::thread::id id;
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

void mark_main_thread() { main_id() = std::this_thread::get_id(); }

bool on_main_thread() { return main_id() == std::this_thread::get_id(); }

}  // namespace heathstall::shell
