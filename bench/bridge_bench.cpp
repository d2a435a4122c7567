// Bridge round trip: a no-op command called from the page, 10,000 times in a
// row, through the shell's bridge ("call" form with reply, and the baseline
// "invoke" form answered by evaluation), beside WebKit's raw primitives in the
// same web view and run: a script message with reply, and postMessage answered
// by evaluate_javascript. Prints median and p99 in microseconds, and ratios,
// for each round of the four forms in turn and the median over the rounds.
//
// Run under a display: xvfb-run -a dbus-run-session -- build/.../bench/hs_bench_bridge_bench [rounds, default 5]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"

namespace {

using namespace heathstall;

// Each measured run makes kCalls + 1 calls, so the kCalls + 1 native arrivals give exactly kCalls
// gaps, one sample per call.
constexpr int kCalls = 10'000;
// The warm-up calls go through the same form just before each measured run; their arrivals are
// cleared before timing starts.
constexpr int kWarmup = 500;

// Served as /bench.js. It defines a minimal __heathstall_ipc whose resolve and reject settle the
// pending "invoke" promise by id, and a __raw_answer that does the same for raw_eval. measure
// awaits each call before sending the next, so at most one call is ever in flight and arrival gaps
// measure whole round trips.
const char* kPageJs = R"JS(
(function () {
  const pending = new Map();
  let next = 1;
  window.__heathstall_ipc = {
    resolve(id, v) { const p = pending.get(id); if (p) { pending.delete(id); p(v); } },
    reject(id, e) { const p = pending.get(id); if (p) { pending.delete(id); p(e); } },
    emit() {}, channel() {},
  };
  const rawPending = new Map();
  window.__raw_answer = (id, v) => { const p = rawPending.get(id); if (p) { rawPending.delete(id); p(v); } };
  const h = window.webkit.messageHandlers;
  const forms = {
    // As the page's bridge does it: the call goes as JSON text, the reply is
    // the answer's JSON text.
    call: async () => JSON.parse(await h.ipc.postMessage(JSON.stringify({ kind: "call", id: next++, cmd: "noop", args: {} }))),
    invoke: () => new Promise(r => { const id = next++; pending.set(id, r); h.ipc.postMessage(JSON.stringify({ kind: "invoke", id, cmd: "noop", args: {} })); }),
    raw_reply: () => h.raw_reply.postMessage({ id: next++, cmd: "noop" }),
    raw_eval: () => new Promise(r => { const id = next++; rawPending.set(id, r); h.raw_eval.postMessage({ id, cmd: "noop" }); }),
  };
  window.measure = async function (form, calls) {
    const f = forms[form];
    for (let i = 0; i < calls; ++i) await f();
    return calls;
  };
})();
)JS";

// g_main_context_iteration blocks until some source is dispatched, so done is re-checked after
// each event. Returns false once five minutes pass without done becoming true.
bool pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// Runs body as an async function in the page and pumps the main loop until the completion callback
// fires. The result is the page's return value converted to JSON text and parsed. Any error,
// unparsable value or timeout leaves it empty, which callers treat as failure.
std::optional<core::Json> page_eval(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::optional<core::Json> value;
  } st;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // State lives on page_eval's stack; the callback sets done last, after storing the value,
        // so the pump loop sees a complete result.
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v != nullptr) {
          char* json = jsc_value_to_json(v, 0);
          if (json != nullptr) {
            if (auto parsed = core::parse(json)) s->value = *parsed;
            g_free(json);
          }
          g_object_unref(v);
        }
        // An error is only printed; the empty value is what tells the caller the call failed.
        if (error != nullptr) std::fprintf(stderr, "page: %s\n", error->message);
        g_clear_error(&error);
        s->done = true;
      },
      &st);
  pump_until([&] { return st.done; });
  return st.value;
}

// Arrival times of the measured messages at the native side: in a loop of
// sequential calls, the gap between two arrivals is one full round trip
// (page -> native -> page -> native), timed with the steady clock (the page's
// own clock is coarsened to a millisecond here).
std::vector<std::chrono::steady_clock::time_point> g_arrivals;
// Called natively on every arrival of a measured message, for all four forms.
void stamp() { g_arrivals.push_back(std::chrono::steady_clock::now()); }

struct Stats {
  double median_us;
  double p99_us;
};

// Sorts the gaps between consecutive arrivals and picks nearest-lower ranks. For example, 10,001
// arrivals give 10,000 gaps: the median is index floor(0.5 × 9,999) = 4,999 and p99 is index
// floor(0.99 × 9,999) = 9,899.
Stats stats_from_arrivals(const std::vector<std::chrono::steady_clock::time_point>& t) {
  std::vector<double> us;
  for (std::size_t i = 1; i < t.size(); ++i) {
    us.push_back(std::chrono::duration<double, std::micro>(t[i] - t[i - 1]).count());
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
  return {at(0.5), at(0.99)};
}

// Reads the id from the posted object and answers by evaluating __raw_answer(id, null) with no
// completion callback. The page's promise settles when that script runs, not when evaluation
// reports back.
void on_raw_eval(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer view) {
  stamp();
  JSCValue* v = webkit_javascript_result_get_js_value(result);
  // The property comes back as a new reference, released once its integer is read.
  JSCValue* id = jsc_value_object_get_property(v, "id");
  const std::string js = "__raw_answer(" + std::to_string(jsc_value_to_int32(id)) + ",null)";
  g_object_unref(id);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), js.data(), static_cast<gssize>(js.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Answers every message with JavaScript null through the reply object. Returning TRUE tells WebKit
// that the handler has taken charge of the reply.
gboolean on_raw_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  stamp();
  JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  auto ctx = shell::generated_context(shell::compiled_config(), nullptr);
  if (!ctx) return std::fprintf(stderr, "%s\n", ctx.error().c_str()), 1;
  shell::AppOptions options;
  options.asset_server = [](std::string_view path) {
    if (path == "/bench.js") return shell::ProtocolResponse{200, {{"Content-Type", "text/javascript"}}, kPageJs};
    return shell::ProtocolResponse{
        200, {{"Content-Type", "text/html"}}, "<!doctype html><script src=\"/bench.js\"></script><p>bench</p>"};
  };
  char tmpl[] = "/tmp/hs-bridge-bench-XXXXXX";
  options.web_data_dir = std::string(mkdtemp(tmpl));
  shell::AppBuilder builder;
  // Both the "call" and "invoke" page forms arrive here as command "noop". Any other command
  // returns false and is left unhandled.
  builder.options(std::move(options)).invoke_handler([](shell::Call& call) {
    if (call.command != "noop") return false;
    stamp();
    // resolve(nullptr) answers with a JSON null, by reply for "call" or by evaluating
    // __heathstall_ipc.resolve for "invoke".
    call.responder->resolve(nullptr);
    return true;
  });
  auto app = builder.build(std::move(*ctx));
  if (!app || !(*app)->start()) return std::fprintf(stderr, "cannot start the shell\n"), 1;
  WebKitWebView* view = (*app)->window("main")->web_view();
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  // The detail after "::" must match the registered handler name, or the signal never fires for
  // raw_eval messages.
  g_signal_connect(manager, "script-message-received::raw_eval", G_CALLBACK(on_raw_eval), view);
  webkit_user_content_manager_register_script_message_handler(manager, "raw_eval");
  g_signal_connect(manager, "script-message-with-reply-received::raw_reply", G_CALLBACK(on_raw_reply), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "raw_reply", nullptr);
  // The handlers exist for documents loaded after registration.
  webkit_web_view_reload(view);
  // Repeats page_eval until the reloaded page has defined measure and exposes the raw_eval
  // handler. Each page_eval pumps the loop itself while waiting.
  pump_until([&] {
    auto ready =
        page_eval(view, "return typeof window.measure === 'function' && !!window.webkit.messageHandlers.raw_eval;");
    return ready && *ready == true;
  });

  // Rounds of the four forms in turn, so that each ratio compares figures
  // taken under the same load; the summary is the median over the rounds.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // The order pairs each shell form with its raw counterpart: indices 0 and 1, and 2 and 3, feed
  // the ratios below.
  const char* forms[] = {"call", "raw_reply", "invoke", "raw_eval"};
  std::vector<double> call_median, call_p99, invoke_median, invoke_p99;
  for (int round = 0; round < rounds; ++round) {
    Stats result[4];
    for (int f = 0; f < 4; ++f) {
      const std::string warm =
          std::string("return await measure('") + forms[f] + "', " + std::to_string(kWarmup) + ");";
      const std::string body =
          std::string("return await measure('") + forms[f] + "', " + std::to_string(kCalls + 1) + ");";
      if (!page_eval(view, warm)) return std::fprintf(stderr, "warm-up %s failed\n", forms[f]), 1;
      g_arrivals.clear();
      // Reserving the full count keeps stamp's push_back from reallocating in the middle of the
      // timed loop.
      g_arrivals.reserve(kCalls + 1);
      auto v = page_eval(view, body);
      // Requiring exactly kCalls + 1 arrivals confirms every call reached the native side. It also
      // guarantees stats_from_arrivals has gaps to sort.
      if (!v || g_arrivals.size() != static_cast<std::size_t>(kCalls + 1)) {
        return std::fprintf(stderr, "measurement %s failed\n", forms[f]), 1;
      }
      result[f] = stats_from_arrivals(g_arrivals);
      std::printf("round %d  %-10s median %8.1f us   p99 %8.1f us   (%d calls)\n", round + 1, forms[f],
                  result[f].median_us, result[f].p99_us, kCalls);
    }
    // A ratio above 1 means the shell's form took longer per round trip than WebKit's raw
    // primitive in the same round.
    call_median.push_back(result[0].median_us / result[1].median_us);
    call_p99.push_back(result[0].p99_us / result[1].p99_us);
    invoke_median.push_back(result[2].median_us / result[3].median_us);
    invoke_p99.push_back(result[2].p99_us / result[3].p99_us);
    std::printf("round %d  ratio call/raw_reply median %.2fx p99 %.2fx   invoke/raw_eval median %.2fx p99 %.2fx\n",
                round + 1, call_median.back(), call_p99.back(), invoke_median.back(), invoke_p99.back());
  }
  // Takes the upper middle element when the count is even. For 4 rounds this is the third sorted
  // value; rounds is at least 1, so the vector is never empty.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("median of %d rounds: ratio call/raw_reply   median %.2fx  p99 %.2fx\n", rounds, median(call_median),
              median(call_p99));
  std::printf("median of %d rounds: ratio invoke/raw_eval  median %.2fx  p99 %.2fx\n", rounds, median(invoke_median),
              median(invoke_p99));
  return 0;
}
