// Running work on the GTK main thread, and checking that code meant for it
// runs there.
//
// Functions posted with `post_to_main` run on the thread that runs the default
// GLib main context, in the order in which they were posted, from any thread.
//
// Entry points that must only run on the main thread (Bridge::handle,
// App::dispatch, a facility's handle, ...) begin with HS_ASSERT_MAIN_THREAD(),
// as Chromium's code checks its sequence: in debug builds a call from another
// thread stops the program there; release builds compile the check away.
//
// Threading: every function may be called from any thread.
#pragma once

#include <cassert>
#include <functional>

namespace heathstall::shell {

// Queues `fn` to run on the main thread; FIFO across all callers.
void post_to_main(std::function<void()> fn);

// Records the calling thread as the main thread (called once by the app).
void mark_main_thread();
bool on_main_thread();

// The check of HS_ASSERT_MAIN_THREAD: whether the caller is the main thread.
// Until the app has marked the main thread, the first thread that checks
// stands for it, as a detached sequence checker binds to its first caller
// (tests that drive GTK objects without an App).
bool check_main_thread();

// Runs queued functions now (the caller must be the main thread); used by code
// that waits for main-thread work without running the main loop, e.g. tests.
void drain_main_queue();

}  // namespace heathstall::shell

#ifdef NDEBUG
#define HS_ASSERT_MAIN_THREAD() ((void)0)
#else
#define HS_ASSERT_MAIN_THREAD() assert(::heathstall::shell::check_main_thread() && "must run on the GTK main thread")
#endif
