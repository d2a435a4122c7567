// Shared by the start-up benchmarks: once the page has loaded, reads the time
// of its first contentful paint (performance timeline, Unix milliseconds),
// prints "first_paint_unix_ms=N" and calls `done`.
#pragma once

#include <cstdio>
#include <functional>

#include <webkit2/webkit2.h>

namespace heathstall::bench {

struct PaintProbe {
  WebKitWebView* view = nullptr;
  std::function<void()> done;
  bool in_flight = false;
  bool finished = false;
};

inline void paint_probe_ask(PaintProbe* p) {
  if (p->in_flight || p->finished) return;
  p->in_flight = true;
  static const char* js =
      "const all = performance.getEntriesByType('paint');"
      "const e = all.find(x => x.name === 'first-contentful-paint') || all[0];"
      "return e ? performance.timeOrigin + e.startTime : null;";
  webkit_web_view_call_async_javascript_function(
      p->view, js, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<PaintProbe*>(data);
        p->in_flight = false;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (v != nullptr && jsc_value_is_number(v) && !p->finished) {
          p->finished = true;
          std::printf("first_paint_unix_ms=%.1f\n", jsc_value_to_double(v));
          std::fflush(stdout);
          p->done();
        }
        if (v != nullptr) g_object_unref(v);
      },
      p);
}

// The probe lives until the process ends.
inline void report_first_paint(WebKitWebView* view, std::function<void()> done) {
  auto* p = new PaintProbe{view, std::move(done)};
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     g_timeout_add(5, [](gpointer d) -> gboolean {
                       auto* p = static_cast<PaintProbe*>(d);
                       paint_probe_ask(p);
                       return p->finished ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
                     }, data);
                   }),
                   p);
}

}  // namespace heathstall::bench
