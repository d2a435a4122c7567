// Running work on the GTK main thread.
//
// Functions posted with `post_to_main` run on the thread that runs the default
// GLib main context, in the order in which they were posted, from any thread.
#pragma once

#include <functional>

namespace heathstall::shell {

// Queues `fn` to run on the main thread; FIFO across all callers.
void post_to_main(std::function<void()> fn);

// Records the calling thread as the main thread (called once by the app).
void mark_main_thread();
bool on_main_thread();

// Runs queued functions now (the caller must be the main thread); used by code
// that waits for main-thread work without running the main loop, e.g. tests.
void drain_main_queue();

}  // namespace heathstall::shell
