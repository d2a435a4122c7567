// Helpers for tests that drive a real WebKit web view on the main loop.
#pragma once

#include <gtk/gtk.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::test {

// Runs the main loop until `done` holds or the deadline passes (a guard
// against a hang, not a speed check). Returns whether `done` held.
inline bool pump_until(const std::function<bool()>& done, std::chrono::seconds deadline = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(200);
  }
  return true;
}

// Runs `body` as an async function in the page's main world and returns its
// value as JSON (null for undefined); nothing when it threw or timed out.
inline std::optional<core::Json> page_eval(WebKitWebView* view, const std::string& body) {
  struct State {
    bool done = false;
    std::optional<core::Json> value;
  } st;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (v != nullptr) {
          if (jsc_value_is_undefined(v)) {
            s->value = core::Json(nullptr);
          } else {
            char* json = jsc_value_to_json(v, 0);
            if (json != nullptr) {
              auto parsed = core::parse(json);
              if (parsed) s->value = *parsed;
              g_free(json);
            }
          }
          g_object_unref(v);
        }
        if (error != nullptr) std::fprintf(stderr, "page evaluation failed: %s\n", error->message);
        g_clear_error(&error);
        s->done = true;
      },
      &st);
  if (!pump_until([&] { return st.done; })) return std::nullopt;
  return st.value;
}

// Runs the main loop until the script expression `expr` holds in the page.
inline bool wait_page(WebKitWebView* view, const std::string& expr) {
  return pump_until([&] {
    auto holds = page_eval(view, "return " + expr + ";");
    return holds && *holds == true;
  });
}

inline bool wait_loaded(WebKitWebView* view) {
  return pump_until([view] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr; });
}

// What `body` answers (as page_eval) in a page of another origin, in a bare
// web view whose user scripts `add_scripts` installed; nothing when the page
// did not load or the evaluation failed.
inline std::optional<core::Json> eval_in_other_origin(const std::function<void(WebKitUserContentManager*)>& add_scripts,
                                                      const std::string& body) {
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  g_object_ref_sink(view);
  add_scripts(webkit_web_view_get_user_content_manager(view));
  webkit_web_view_load_html(view, "<p>remote</p>", "https://example.invalid/");
  std::optional<core::Json> seen;
  if (wait_loaded(view)) seen = page_eval(view, body);
  g_object_unref(view);
  return seen;
}

inline std::string sha256_source(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// The page side of the bridge as the tests use it: the wire form of
// shell/bridge.hpp and nothing more.
inline const char* kTestBridgeJs = R"JS(
(function () {
  const pending = new Map();
  const channels = new Map();
  const listeners = [];
  let next = 1;
  window.__heathstall_ipc = {
    resolve(id, v) { const p = pending.get(id); if (p) { pending.delete(id); p.resolve(v); } },
    reject(id, e) { const p = pending.get(id); if (p) { pending.delete(id); p.reject(e); } },
    emit(name, payload) { for (const l of listeners) if (l.name === name) l.cb(payload); },
    channel(id, m) { const c = channels.get(id); if (c) c(m); },
  };
  window.hsInvoke = function (cmd, args) {
    const id = next++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      window.webkit.messageHandlers.ipc.postMessage({ kind: "invoke", id, cmd, args });
    });
  };
  window.hsCall = async function (cmd, args) {
    let r = await window.webkit.messageHandlers.ipc.postMessage({ kind: "call", id: next++, cmd, args });
    if (typeof r === "string") r = JSON.parse(r);  // the answer's JSON text
    if ("err" in r) throw r.err;
    return r.ok;
  };
  window.hsChannel = function (cb) { const id = next++; channels.set(id, cb); return { __channel: id }; };
  window.hsListen = function (name, cb) { listeners.push({ name, cb }); };
  window.hsSettle = async function (p) { try { return { ok: await p }; } catch (e) { return { err: e }; } };
})();
)JS";

}  // namespace heathstall::test
