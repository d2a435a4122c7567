#include "shell/bridge.hpp"

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <expected>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "log_targets.hpp"
#include "shell/capability.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kTarget = log_targets::kShellBridge;
constexpr std::string_view kHandlerName = "ipc";
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;  // a channel id the page can hold exactly

// Releases a GObject-like reference on the main thread, wherever the last
// owner lets go.
template <class T, void (*Unref)(T*)>
class MainRef {
 public:
  explicit MainRef(T* p) : p_(p) {}
  ~MainRef() {
    T* p = p_;
    if (p == nullptr) return;
    if (on_main_thread()) {
      Unref(p);
    } else {
      post_to_main([p] { Unref(p); });
    }
  }
  MainRef(const MainRef&) = delete;
  MainRef& operator=(const MainRef&) = delete;
  T* get() const { return p_; }

 private:
  T* p_;
};

void unref_object(JSCContext* c) { g_object_unref(c); }
using ReplyRef = MainRef<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using ContextRef = MainRef<JSCContext, unref_object>;

std::string rejected_without_answer(std::string_view cmd) {
  return "Command " + std::string(cmd) + " ended without an answer";
}

// Answers by evaluating the page's bridge function.
class EvalResponder final : public Responder {
 public:
  EvalResponder(std::weak_ptr<PageSink> sink, std::uint64_t load, std::uint64_t id, std::string cmd)
      : sink_(std::move(sink)), load_(load), id_(id), cmd_(std::move(cmd)) {}
  ~EvalResponder() override {
    if (!answered_.exchange(true)) deliver("reject", core::dump_compact(core::Json(rejected_without_answer(cmd_))));
  }
  void resolve(const core::Json& value) override {
    if (!answered_.exchange(true)) deliver("resolve", core::dump_compact(value));
  }
  void resolve_json_text(std::string json_text) override {
    if (!answered_.exchange(true)) deliver("resolve", json_text);
  }
  void reject(const core::Json& error) override {
    if (!answered_.exchange(true)) deliver("reject", core::dump_compact(error));
  }

 private:
  void deliver(std::string_view fn, std::string_view json_text) {
    auto sink = sink_.lock();
    if (sink == nullptr) return;
    std::string js;
    js.reserve(32 + json_text.size());
    js += "__heathstall_ipc.";
    js += fn;
    js += '(';
    js += std::to_string(id_);
    js += ',';
    js += json_text;
    js += ')';
    // A later page's calls have ids of their own: the answer is for this load only.
    sink->send_script_to_load(load_, std::move(js));
  }

  std::weak_ptr<PageSink> sink_;
  std::uint64_t load_;
  std::uint64_t id_;
  std::string cmd_;
  std::atomic<bool> answered_{false};
};

// The reply of one script message and the context its values belong to;
// released on the main thread.
struct ReplyHandle {
  ReplyHandle(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ReplyRef reply;
  ContextRef context;
};

// Completes the reply with the JSON text of {"ok": value} / {"err": error}, as
// a string: the page reads it with one JSON.parse, and the text keeps the key
// order of records (WebKit's transfer of an object value to the page does not
// keep the order of its properties). Main thread.
void return_reply(const ReplyHandle& handle, const std::string& text) {
  // JSON text holds no NUL byte (one in a string is written as \u0000).
  JSCValue* v = jsc_value_new_string(handle.context.get(), text.c_str());
  webkit_script_message_reply_return_value(handle.reply.get(), v);
  g_object_unref(v);
}

// Answers through the reply of the script message: the JSON text of
// {"ok": value} / {"err": error}.
class ReplyResponder final : public Responder {
 public:
  ReplyResponder(std::weak_ptr<PageSink> sink, WebKitScriptMessageReply* reply, JSCContext* context, std::string cmd)
      : sink_(std::move(sink)), handle_(std::make_shared<ReplyHandle>(reply, context)), cmd_(std::move(cmd)) {}
  ~ReplyResponder() override {
    if (!answered_.exchange(true)) {
      deliver("err", core::dump_compact(core::Json(rejected_without_answer(cmd_))));
    }
  }
  void resolve(const core::Json& value) override {
    if (!answered_.exchange(true)) deliver("ok", core::dump_compact(value));
  }
  void resolve_json_text(std::string json_text) override {
    if (!answered_.exchange(true)) deliver("ok", json_text);
  }
  void reject(const core::Json& error) override {
    if (!answered_.exchange(true)) deliver("err", core::dump_compact(error));
  }

 private:
  void deliver(std::string_view key, std::string_view json_text) {
    std::string text;
    text.reserve(8 + json_text.size());
    text += "{\"";
    text += key;
    text += "\":";
    text += json_text;
    text += '}';
    auto sink = sink_.lock();
    if (sink != nullptr && sink->can_deliver_now()) {
      // On the main thread with nothing queued for the page: answer at once.
      return_reply(*handle_, text);
      return;
    }
    auto task = [handle = handle_, text = std::move(text)](WebKitWebView*) { return_reply(*handle, text); };
    if (sink == nullptr || !sink->send_task(std::move(task))) {
      // The page is gone: the reply is still completed so WebKit frees it.
      post_to_main(
          [handle = handle_] { webkit_script_message_reply_return_error_message(handle->reply.get(), "page closed"); });
    }
  }

  std::weak_ptr<PageSink> sink_;
  std::shared_ptr<ReplyHandle> handle_;
  std::string cmd_;
  std::atomic<bool> answered_{false};
};

std::string take_string(JSCValue* value) {
  char* s = jsc_value_to_string(value);
  std::string out = s != nullptr ? s : "";
  g_free(s);
  return out;
}

// A message posted as an object goes through its JSON form, with the same
// checks as the text the page's bridge sends.
std::expected<CallMessage, const char*> read_message(JSCValue* value) {
  if (jsc_value_is_string(value)) return read_call_message(take_string(value));
  char* json = jsc_value_to_json(value, 0);
  std::string text = json != nullptr ? json : "";
  g_free(json);
  return read_call_message(text);
}

}  // namespace

std::string origin_of(std::string_view uri) {
  std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return {};
  std::string out;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme != nullptr && host != nullptr && *host != '\0') {
    char* s = g_ascii_strdown(scheme, -1);
    char* h = g_ascii_strdown(host, -1);
    out = std::string(s) + "://" + h;
    g_free(s);
    g_free(h);
    if (int port = g_uri_get_port(parsed); port > 0) out += ":" + std::to_string(port);
  }
  g_uri_unref(parsed);
  return out;
}

// ---- PageSink

std::shared_ptr<PageSink> PageSink::create(WebKitWebView* view) {
  return std::shared_ptr<PageSink>(new PageSink(view));
}

PageSink::PageSink(WebKitWebView* view) : view_(view) {
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

PageSink::~PageSink() {
  // close() runs on the main thread before the last owner lets go (the bridge
  // closes its sink); the weak pointer is gone by then.
}

void PageSink::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending_.clear();
  }
  if (view_ != nullptr) {
    g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    view_ = nullptr;
  }
}

bool PageSink::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool PageSink::can_deliver_now() const {
  if (!on_main_thread()) return false;
  std::lock_guard lock(mu_);
  return !closed_ && !scheduled_;
}

bool PageSink::send_script(std::string statement) { return enqueue(Item{std::move(statement)}); }

bool PageSink::send_task(std::function<void(WebKitWebView*)> task) { return enqueue(Item{std::move(task)}); }

bool PageSink::send_script_to_load(std::uint64_t load, std::string statement) {
  return enqueue(Item{std::move(statement), load});
}

std::uint64_t PageSink::load() const {
  std::lock_guard lock(mu_);
  return load_;
}

void PageSink::load_committed() {
  HS_ASSERT_MAIN_THREAD();
  std::lock_guard lock(mu_);
  ++load_;
}

bool PageSink::enqueue(Item item) {
  bool schedule = false;
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (item.load != kAnyLoad && item.load != load_) return false;
    // On the main thread with nothing queued, deliver at once: order is kept
    // (anything queued later is flushed later, on this thread) and the round
    // trip saves a main-loop iteration.
    now = !scheduled_ && on_main_thread();
    if (!now) {
      pending_.push_back(std::move(item));
      schedule = !scheduled_;
      scheduled_ = true;
    }
  }
  if (now) {
    std::vector<Item> one;
    one.push_back(std::move(item));
    deliver(one);
    return true;
  }
  if (schedule) post_to_main([self = shared_from_this()] { self->flush(); });
  return true;
}

bool PageSink::send_event(std::string_view name, const core::Json& payload) {
  std::string js = "__heathstall_ipc.emit(";
  js += core::dump_compact(core::Json(std::string(name)));
  js += ',';
  js += core::dump_compact(payload);
  js += ')';
  return send_script(std::move(js));
}

void PageSink::flush() {
  std::vector<Item> items;
  {
    std::lock_guard lock(mu_);
    items.swap(pending_);
    scheduled_ = false;
  }
  deliver(items);
}

void PageSink::deliver(std::vector<Item>& items) {
  if (view_ == nullptr) return;
  // Main thread, as load_committed: the load does not change while this runs.
  const std::uint64_t current = load();
  // Consecutive statements go out as one evaluation; each is guarded so that
  // a throwing page callback does not stop the ones after it.
  std::string script;
  auto run_script = [&] {
    if (script.empty()) return;
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    script.clear();
  };
  for (auto& item : items) {
    if (item.load != kAnyLoad && item.load != current) continue;  // for a page that is gone
    if (auto* s = std::get_if<std::string>(&item.what)) {
      script += "try{";
      script += *s;
      script += "}catch(e){console.error(e)}\n";
    } else {
      run_script();
      std::get<std::function<void(WebKitWebView*)>>(item.what)(view_);
    }
  }
  run_script();
}

// ---- channels

bool PageChannel::send(const core::Json& message) { return send_text(core::dump_compact(message)); }

bool PageChannel::send_text(const std::string& json_text) {
  auto sink = sink_.lock();
  if (sink == nullptr) return false;
  std::string js = "__heathstall_ipc.channel(";
  js += id_text_;
  js += ',';
  js += json_text;
  js += ')';
  return sink->send_script_to_load(load_, std::move(js));
}

core::ChannelPtr open_page_channel(const std::weak_ptr<PageSink>& sink, std::uint64_t load, const core::Json& value) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  auto it = value.find("__channel");
  if (it == value.end()) return nullptr;
  const bool id_ok = (it->is_number_unsigned() && it->get<std::uint64_t>() <= kMaxSafeInteger) ||
                     (it->is_number_integer() && it->get<std::int64_t>() >= 0) ||
                     (it->is_string() && !it->get<std::string>().empty());
  if (!id_ok) return nullptr;
  return std::make_shared<PageChannel>(sink, load, *it);
}

// ---- Bridge

std::unique_ptr<Bridge> Bridge::attach(WebKitWebView* view, std::string window_label, std::string own_origin,
                                       CallDispatcher dispatch) {
  HS_ASSERT_MAIN_THREAD();
  std::unique_ptr<Bridge> b(new Bridge());
  b->view_ = view;
  b->label_ = std::move(window_label);
  b->origin_ = std::move(own_origin);
  b->dispatch_ = std::move(dispatch);
  b->sink_ = PageSink::create(view);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  const std::string signal = "script-message-with-reply-received::" + std::string(kHandlerName);
  b->handler_id_ = g_signal_connect(manager, signal.c_str(), G_CALLBACK(&Bridge::on_message), b.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, std::string(kHandlerName).c_str(),
                                                                         nullptr);
  b->load_handler_id_ = g_signal_connect(view, "load-changed", G_CALLBACK(&Bridge::on_load_changed), b.get());
  return b;
}

void Bridge::on_load_changed(WebKitWebView*, int event, void* self) {
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Bridge*>(self)->sink_->load_committed();
}

Bridge::~Bridge() {
  sink_->close();
  if (view_ != nullptr) {
    g_signal_handler_disconnect(view_, load_handler_id_);
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    if (manager != nullptr) {
      g_signal_handler_disconnect(manager, handler_id_);
      webkit_user_content_manager_unregister_script_message_handler(manager, std::string(kHandlerName).c_str());
    }
  }
}

int Bridge::on_message(void* /*manager*/, void* value, void* reply, void* self) {
  static_cast<Bridge*>(self)->handle(value, reply);
  return TRUE;
}

void Bridge::handle(void* raw_value, void* raw_reply) {
  HS_ASSERT_MAIN_THREAD();
  auto* value = static_cast<JSCValue*>(raw_value);
  auto* reply = static_cast<WebKitScriptMessageReply*>(raw_reply);

  auto msg = read_message(value);
  if (!msg) {
    core::log::warn(kTarget, "bridge message refused", {{"reason", msg.error()}});
    webkit_script_message_reply_return_error_message(reply, msg.error());
    return;
  }

  Call call;
  call.command = std::move(msg->command);
  call.args = std::move(msg->args);
  call.window = label_;
  std::weak_ptr<PageSink> weak = sink_;
  // The page that posted this message is the one loaded now: a load that
  // commits later comes after its messages.
  const std::uint64_t load = sink_->load();
  if (msg->kind == CallMessage::Kind::Invoke) {
    call.responder = std::make_shared<EvalResponder>(weak, load, msg->id, call.command);
    JSCValue* undefined = jsc_value_new_undefined(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, undefined);
    g_object_unref(undefined);
  } else {
    call.responder = std::make_shared<ReplyResponder>(weak, reply, jsc_value_get_context(value), call.command);
  }
  call.open_channel = [weak = std::move(weak), load](const core::Json& v) { return open_page_channel(weak, load, v); };
  // WebKitGTK does not tell which frame posted a script message: the page's
  // own address stands for the caller. Frames of another origin cannot load
  // (the policy's frame-src 'none', and the navigation policy refuses other
  // origins); an about:blank frame is of its parent's origin.
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string& page = page_origin(uri != nullptr ? uri : "");
  if (origin_.empty() || page != origin_) {
    core::log::warn(kTarget, "call from a page of another origin refused", {{"origin", core::excerpt(page)}});
    call.responder->reject(core::Json(command_not_allowed(call.command)));
    return;
  }
  dispatch_(std::move(call));
}

// The origin of the page's address, remembered for the last address seen (the
// address changes only on navigation, the calls come many times per page).
const std::string& Bridge::page_origin(const std::string& uri) {
  if (uri != last_uri_) {
    last_uri_ = uri;
    last_origin_ = origin_of(uri);
  }
  return last_origin_;
}

}  // namespace heathstall::shell
