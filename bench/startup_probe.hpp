// Shared by the start-up benchmarks: page-side time stamps (Unix
// milliseconds) read from the page once it has loaded.
// - report_first_paint: the first contentful paint (performance timeline);
//   prints "first_paint_unix_ms=N" and calls `done`.
// - watch_first_answer + report_first_answer: the moment the page receives the
//   answer to its first command through the bridge (by the script message's
//   reply or by id through the page's receiver); prints
//   "first_answer_unix_ms=N" and calls `done`.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>

namespace heathstall::bench {

// Polls `js` (the body of an async function that yields a number, or null
// while the value is not known yet) every 5 ms from the end of the page's
// load on, prints "<key>=<value>" once and calls `done`.
struct PageProbe {
  WebKitWebView* view = nullptr;
  std::string key;
  std::string js;
  std::function<void()> done;
  bool in_flight = false;
  bool finished = false;
};

inline void page_probe_ask(PageProbe* p) {
  if (p->in_flight || p->finished) return;
  p->in_flight = true;
  webkit_web_view_call_async_javascript_function(
      p->view, p->js.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<PageProbe*>(data);
        p->in_flight = false;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (v != nullptr && jsc_value_is_number(v) && !p->finished) {
          p->finished = true;
          std::printf("%s=%.1f\n", p->key.c_str(), jsc_value_to_double(v));
          std::fflush(stdout);
          if (p->done) p->done();
        }
        if (v != nullptr) g_object_unref(v);
      },
      p);
}

inline gboolean page_probe_tick(gpointer data) {
  auto* p = static_cast<PageProbe*>(data);
  page_probe_ask(p);
  return p->finished ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
}

enum class PollFrom { PageLoaded, Now };

// The probe lives until the process ends.
inline void report_page_number(WebKitWebView* view, std::string key, std::string js, std::function<void()> done,
                               PollFrom from = PollFrom::PageLoaded) {
  auto* p = new PageProbe{view, std::move(key), std::move(js), std::move(done)};
  if (from == PollFrom::Now) {
    g_timeout_add(5, page_probe_tick, p);
    return;
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                     if (e == WEBKIT_LOAD_FINISHED) g_timeout_add(5, page_probe_tick, data);
                   }),
                   p);
}

inline void report_first_paint(WebKitWebView* view, std::function<void()> done, PollFrom from = PollFrom::PageLoaded) {
  report_page_number(view, "first_paint_unix_ms",
                     "const all = performance.getEntriesByType('paint');"
                     "const e = all.find(x => x.name === 'first-contentful-paint') || all[0];"
                     "return e ? performance.timeOrigin + e.startTime : null;",
                     std::move(done), from);
}

// Adds a script, run at the start of every main-frame document, that stamps
// the first answer the page receives from the bridge. Must be called before
// the page's document starts (the start-up setup hook runs early enough: the
// window's first load has only been requested then).
inline void watch_first_answer(WebKitWebView* view) {
  static const char* js = R"JS((() => {
  if (window.__hs_bench_first_answer !== undefined) return;
  window.__hs_bench_first_answer = null;
  const mark = () => {
    if (window.__hs_bench_first_answer === null) window.__hs_bench_first_answer = performance.timeOrigin + performance.now();
  };
  const ipc = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (ipc) {
    const proto = Object.getPrototypeOf(ipc);
    const post = proto.postMessage;
    proto.postMessage = function (message) {
      const reply = post.call(this, message);
      if (reply && typeof reply.then === "function") {
        reply.then((a) => {
          // The reply is {ok}/{err}, as an object or as its JSON text; any
          // other reply leaves the answer to come by id.
          if (typeof a === "string") { try { a = JSON.parse(a); } catch (e) { return; } }
          if (a !== null && typeof a === "object" && ("ok" in a || "err" in a)) mark();
        }, mark);
      }
      return reply;
    };
  }
  let receiver;
  Object.defineProperty(window, "__heathstall_ipc", {
    configurable: true,
    get() { return receiver; },
    set(v) {
      receiver = v;
      if (!v || typeof v.resolve !== "function" || typeof v.reject !== "function") return;
      const resolve = v.resolve, reject = v.reject;
      v.resolve = function (...a) { mark(); return resolve.apply(this, a); };
      v.reject = function (...a) { mark(); return reject.apply(this, a); };
    },
  });
})();)JS";
  WebKitUserScript* script = webkit_user_script_new(js, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

inline void report_first_answer(WebKitWebView* view, std::function<void()> done) {
  report_page_number(view, "first_answer_unix_ms",
                     "const t = window.__hs_bench_first_answer;"
                     "if (t === undefined) return -1;"  // the watch script did not run
                     "return t;",
                     std::move(done));
}

}  // namespace heathstall::bench
