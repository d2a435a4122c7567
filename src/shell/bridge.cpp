#include "shell/bridge.hpp"

#include <atomic>
#include <utility>

#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include "core/log.hpp"
#include "shell/capability.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kTarget = "heathstall_desktop::shell::bridge";
constexpr std::string_view kHandlerName = "ipc";
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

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
  EvalResponder(std::weak_ptr<PageSink> sink, std::uint64_t id, std::string cmd)
      : sink_(std::move(sink)), id_(id), cmd_(std::move(cmd)) {}
  ~EvalResponder() override {
    if (!answered_.exchange(true)) deliver("reject", core::Json(rejected_without_answer(cmd_)));
  }
  void resolve(const core::Json& value) override {
    if (!answered_.exchange(true)) deliver("resolve", value);
  }
  void reject(const core::Json& error) override {
    if (!answered_.exchange(true)) deliver("reject", error);
  }

 private:
  void deliver(std::string_view fn, const core::Json& value) {
    auto sink = sink_.lock();
    if (sink == nullptr) return;
    std::string js = "__heathstall_ipc.";
    js += fn;
    js += '(';
    js += std::to_string(id_);
    js += ',';
    js += core::dump_compact(value);
    js += ')';
    sink->send_script(std::move(js));
  }

  std::weak_ptr<PageSink> sink_;
  std::uint64_t id_;
  std::string cmd_;
  std::atomic<bool> answered_{false};
};

// Answers through the reply of the script message: {"ok": value} / {"err": error}.
class ReplyResponder final : public Responder {
 public:
  ReplyResponder(std::weak_ptr<PageSink> sink, WebKitScriptMessageReply* reply, JSCContext* context, std::string cmd)
      : sink_(std::move(sink)),
        reply_(std::make_shared<ReplyRef>(webkit_script_message_reply_ref(reply))),
        context_(std::make_shared<ContextRef>(JSC_CONTEXT(g_object_ref(context)))),
        cmd_(std::move(cmd)) {}
  ~ReplyResponder() override {
    if (!answered_.exchange(true)) deliver("err", core::Json(rejected_without_answer(cmd_)));
  }
  void resolve(const core::Json& value) override {
    if (!answered_.exchange(true)) deliver("ok", value);
  }
  void reject(const core::Json& error) override {
    if (!answered_.exchange(true)) deliver("err", error);
  }

 private:
  void deliver(const char* key, const core::Json& value) {
    std::string text = "{\"";
    text += key;
    text += "\":";
    text += core::dump_compact(value);
    text += '}';
    auto task = [reply = reply_, context = context_, text = std::move(text)](WebKitWebView*) {
      JSCValue* v = jsc_value_new_from_json(context->get(), text.c_str());
      webkit_script_message_reply_return_value(reply->get(), v);
      g_object_unref(v);
    };
    auto sink = sink_.lock();
    if (sink == nullptr || !sink->send_task(std::move(task))) {
      // The page is gone: the reply is still completed so WebKit frees it.
      post_to_main([reply = reply_] { webkit_script_message_reply_return_error_message(reply->get(), "page closed"); });
    }
  }

  std::weak_ptr<PageSink> sink_;
  std::shared_ptr<ReplyRef> reply_;
  std::shared_ptr<ContextRef> context_;
  std::string cmd_;
  std::atomic<bool> answered_{false};
};

std::string message_text(JSCValue* value) {
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    std::string out = s != nullptr ? s : "";
    g_free(s);
    return out;
  }
  char* json = jsc_value_to_json(value, 0);
  std::string out = json != nullptr ? json : "";
  g_free(json);
  return out;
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

bool PageSink::send_script(std::string statement) {
  return enqueue(Item(std::move(statement)));
}

bool PageSink::send_task(std::function<void(WebKitWebView*)> task) { return enqueue(Item(std::move(task))); }

bool PageSink::enqueue(Item item) {
  bool schedule = false;
  bool now = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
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
    if (auto* s = std::get_if<std::string>(&item)) {
      script += "try{";
      script += *s;
      script += "}catch(e){console.error(e)}\n";
    } else {
      run_script();
      std::get<std::function<void(WebKitWebView*)>>(item)(view_);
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
  return sink->send_script(std::move(js));
}

core::ChannelPtr open_page_channel(const std::weak_ptr<PageSink>& sink, const core::Json& value) {
  if (!value.is_object() || value.size() != 1) return nullptr;
  auto it = value.find("__channel");
  if (it == value.end()) return nullptr;
  const bool id_ok = (it->is_number_unsigned() && it->get<std::uint64_t>() <= kMaxSafeInteger) ||
                     (it->is_number_integer() && it->get<std::int64_t>() >= 0) ||
                     (it->is_string() && !it->get<std::string>().empty());
  if (!id_ok) return nullptr;
  return std::make_shared<PageChannel>(sink, *it);
}

// ---- Bridge

std::unique_ptr<Bridge> Bridge::attach(WebKitWebView* view, std::string window_label, std::string own_origin,
                                       InvokeDispatcher dispatch) {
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
  return b;
}

Bridge::~Bridge() {
  sink_->close();
  if (view_ != nullptr) {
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
  auto* value = static_cast<JSCValue*>(raw_value);
  auto* reply = static_cast<WebKitScriptMessageReply*>(raw_reply);
  auto refuse_message = [&](const char* why) {
    core::log::warn(kTarget, "bridge message refused", {{"reason", why}});
    webkit_script_message_reply_return_error_message(reply, why);
  };

  auto parsed = core::parse(message_text(value));
  if (!parsed || !parsed->is_object()) return refuse_message("the message is not a JSON object");
  const core::Json& msg = *parsed;
  const std::string kind = msg.value("kind", "");
  if (kind != "invoke" && kind != "call") return refuse_message("unknown message kind");
  auto id_it = msg.find("id");
  if (id_it == msg.end() || !id_it->is_number_unsigned() || id_it->get<std::uint64_t>() > kMaxSafeInteger) {
    return refuse_message("the message id must be a non-negative integer");
  }
  auto cmd_it = msg.find("cmd");
  if (cmd_it == msg.end() || !cmd_it->is_string()) return refuse_message("the command name must be a string");
  core::Json args = core::Json::object();
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (!a->is_object()) return refuse_message("the arguments must be an object");
    args = *a;
  }

  CallOrigin origin;
  origin.window_label = label_;
  const char* uri = webkit_web_view_get_uri(view_);
  origin.uri = uri != nullptr ? uri : "";
  origin.local = !origin_.empty() && origin_of(origin.uri) == origin_;

  Invocation inv;
  inv.cmd = cmd_it->get<std::string>();
  inv.args = std::move(args);
  std::weak_ptr<PageSink> weak = sink_;
  if (kind == "invoke") {
    inv.responder = std::make_shared<EvalResponder>(weak, id_it->get<std::uint64_t>(), inv.cmd);
    JSCValue* undefined = jsc_value_new_undefined(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, undefined);
    g_object_unref(undefined);
  } else {
    inv.responder = std::make_shared<ReplyResponder>(weak, reply, jsc_value_get_context(value), inv.cmd);
  }
  inv.open_channel = [weak](const core::Json& v) { return open_page_channel(weak, v); };
  if (!origin.local) {
    core::log::warn(kTarget, "call from a page of another origin refused", {{"origin", origin_of(origin.uri)}});
    inv.responder->reject(core::Json(command_not_allowed(inv.cmd)));
    return;
  }
  dispatch_(origin, std::move(inv));
}

}  // namespace heathstall::shell
