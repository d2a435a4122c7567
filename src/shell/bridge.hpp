// The command bridge between the page and the native side.
//
// Wire form (the page side in frontend/src/bridge/ is the only other code that
// knows it). One script-message handler, `ipc`, registered with reply, so
// `window.webkit.messageHandlers.ipc.postMessage(msg)` returns a promise. The
// message is the object below or its JSON text (the page's bridge sends text:
// one string is read at once, and structured cloning cannot carry a channel):
//
//   {"kind":"invoke","id":N,"cmd":"name","args":{...}}
//       The baseline. postMessage's promise resolves at once with undefined;
//       the answer comes later as an evaluated call of the page's bridge:
//       `__heathstall_ipc.resolve(N, value)` or `__heathstall_ipc.reject(N, error)`.
//   {"kind":"call","id":N,"cmd":"name","args":{...}}
//       The faster form: the answer is the value of postMessage's promise,
//       the JSON text of {"ok": value} on success or {"err": error} on failure
//       (the promise itself always resolves; a malformed message makes it
//       reject). Text, because WebKit's transfer of an object to the page does
//       not keep the order of its properties, and records keep theirs. `id` is
//       not used for matching, but required.
//   Events:   native evaluates `__heathstall_ipc.emit(name, payload)`.
//   Channels: the page creates an id (integer or string) and passes
//             {"__channel": id} as an argument value; native evaluates
//             `__heathstall_ipc.channel(id, message)` for each message, in
//             the order sent.
//   A page's channels and its invoke answers belong to the page load that
//   made the call: once another load of the view commits (a reload, a
//   navigation within the origin) they are closed, and nothing of theirs
//   reaches the new page, whose ids start again at 1. Events go to whatever
//   page is loaded.
//   `args` may be absent or null (taken as {}); it must be an object otherwise.
//
// Command names: the program's own commands by name; shell and plugin
// commands as "plugin:{group}|{command}". Groups of this shell: app, event,
// image, menu, path, resources, tray, webview, window, deep-link,
// global-shortcut, log, notification, opener, os, shell, store, updater,
// single-instance, vault (the encrypted secrets vault).
//   plugin:event|listen {event}          -> a listener id (events reach every
//                                           page; the page filters by name)
//   plugin:event|unlisten {event, eventId} -> null
//   plugin:event|emit {event, payload}   -> null (to every page)
//   plugin:event|emit_to {target, event, payload} -> null (to the window `target`)
//
// Only pages of the program's own origin (kAssetOrigin) may call anything; a
// call from any other page is rejected with "Command {cmd} not allowed by ACL".
//
// Threading: Bridge and PageSink live on the GTK main thread; PageSink's
// send_* functions, the responders and the channels may be used from any
// thread and deliver to the page in the order of the calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/json.hpp"
#include "shell/call.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace heathstall::shell {

// "scheme://host[:port]" of a URI, lower-case scheme and host; empty when the
// URI cannot be parsed or has no host.
std::string origin_of(std::string_view uri);

// The ordered outbound path to one web view's page.
class PageSink : public std::enable_shared_from_this<PageSink> {
 public:
  // Main thread. The sink stops delivering when the view is finalized.
  static std::shared_ptr<PageSink> create(WebKitWebView* view);
  ~PageSink();
  PageSink(const PageSink&) = delete;
  PageSink& operator=(const PageSink&) = delete;

  // Any thread. Each returns false once the page side is gone.
  bool send_script(std::string statement);
  bool send_task(std::function<void(WebKitWebView*)> task);
  bool send_event(std::string_view name, const core::Json& payload);

  // The page load now in the view: a number that grows with each load that
  // commits (any thread).
  std::uint64_t load() const;
  // Any thread. Like send_script, for the page of load `load` only: false,
  // and nothing sent, once another load has committed; a statement still
  // queued then is dropped.
  bool send_script_to_load(std::uint64_t load, std::string statement);
  // Main thread: a new page load committed in the view.
  void load_committed();

  // True on the main thread while the sink is open and nothing is queued: an
  // answer may then go to the page at once without passing anything queued.
  bool can_deliver_now() const;

  // Main thread: stop delivering (the view is going away).
  void close();
  bool closed() const;

 private:
  explicit PageSink(WebKitWebView* view);
  static constexpr std::uint64_t kAnyLoad = 0;
  struct Item {
    std::variant<std::string, std::function<void(WebKitWebView*)>> what;
    std::uint64_t load = kAnyLoad;  // the page load it is for, or any
  };
  bool enqueue(Item item);
  void flush();                            // main thread
  void deliver(std::vector<Item>& items);  // main thread
  mutable std::mutex mu_;
  std::vector<Item> pending_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::uint64_t load_ = 1;  // guarded by mu_
  WebKitWebView* view_;     // main thread only; a weak pointer
};

// A per-call channel to the page of one load: `__heathstall_ipc.channel(id,
// message)`; closed (send answers false) once another load has committed.
class PageChannel final : public core::Channel {
 public:
  PageChannel(std::weak_ptr<PageSink> sink, std::uint64_t load, core::Json id)
      : sink_(std::move(sink)), load_(load), id_text_(core::dump_compact(id)) {}
  bool send(const core::Json& message) override;
  bool send_text(const std::string& json_text) override;

 private:
  std::weak_ptr<PageSink> sink_;
  std::uint64_t load_;
  std::string id_text_;
};

// The channel that a {"__channel": id} value of the page of load `load`
// names, or nullptr.
core::ChannelPtr open_page_channel(const std::weak_ptr<PageSink>& sink, std::uint64_t load, const core::Json& value);

// Runs on the main thread for every well-formed call from a page of the
// program's own origin.
using CallDispatcher = std::function<void(Call call)>;

class Bridge {
 public:
  // Main thread. Registers `ipc` on the view's content manager; calls are
  // checked against `own_origin` and handed to `dispatch`.
  static std::unique_ptr<Bridge> attach(WebKitWebView* view, std::string window_label, std::string own_origin,
                                        CallDispatcher dispatch);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const std::shared_ptr<PageSink>& sink() const { return sink_; }
  WebKitWebView* view() const { return view_; }
  const std::string& window_label() const { return label_; }

 private:
  Bridge() = default;
  static int on_message(void* manager, void* value, void* reply, void* self);
  static void on_load_changed(WebKitWebView* view, int event, void* self);
  void handle(void* value, void* reply);
  const std::string& page_origin(const std::string& uri);

  WebKitWebView* view_ = nullptr;
  std::string label_;
  std::string origin_;
  CallDispatcher dispatch_;
  std::shared_ptr<PageSink> sink_;
  unsigned long handler_id_ = 0;
  unsigned long load_handler_id_ = 0;
  std::string last_uri_;     // main thread
  std::string last_origin_;  // origin_of(last_uri_)
};

}  // namespace heathstall::shell
