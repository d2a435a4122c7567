// The shell in a real WebKit web view: the asset scheme under its policy, the
// bridge's calls, rejections, channels and events, and the origin rules.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "served_app.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "support/temp_dir.hpp"
#include "web_fixture.hpp"

namespace heathstall::shell {
namespace {

using test::page_eval;
using test::pump_until;

// Its hash is added to the page policy, so this inline script is expected to run.
constexpr const char* kHashedScript = "window.hashedRan = true;";
// Not hashed, so the policy is expected to block this inline script.
constexpr const char* kUnhashedScript = "window.unhashedRan = true;";
// Loaded as a file of the page's own origin; the test expects the eval inside it to throw under
// the policy.
constexpr const char* kEvalScript =
    "try { eval('window.evalRan = true'); } catch (e) { window.evalError = String(e); }";

// Adds the hashed script's source right after "script-src 'self'". The context's policy must
// contain that text; otherwise find returns npos and std::string::replace throws
// std::out_of_range.
std::string page_policy(const AppContext& ctx) {
  std::string csp = ctx.csp;
  const std::string from = "script-src 'self'";
  csp.replace(csp.find(from), from.size(), from + " " + test::sha256_source(kHashedScript));
  return csp;
}

// What the asset server saw: whether any request reached it on the main
// thread, and a gate that holds requests for "/held.js" until it opens.
struct ServerProbe {
  // Counts requests seen on the main thread; the off-main test expects 0.
  std::atomic<int> on_main{0};
  std::atomic<int> served{0};
  std::atomic<int> held{0};
  std::mutex mu;
  std::condition_variable cv;
  // Guarded by mu. release sets it under the lock and notifies after unlocking.
  bool open = false;
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

// Captures the policy and the shared probe by value, so the handler can run on server threads
// after SetUp returns. Any path other than the three scripts gets the fixture page, so every
// in-origin navigation lands there.
AssetServer fixture_server(std::string csp, std::shared_ptr<ServerProbe> probe) {
  return [csp, probe](std::string_view path) {
    if (on_main_thread()) ++probe->on_main;
    ++probe->served;
    if (path == "/held.js") {
      ++probe->held;
      std::unique_lock lock(probe->mu);
      // Waits at most 60 seconds and then serves the script whether or not the gate opened.
      // TearDown opens the gate so no request is left waiting.
      probe->cv.wait_for(lock, std::chrono::seconds(60), [&] { return probe->open; });
      return ProtocolResponse{200, {{"Content-Type", "text/javascript"}}, "window.heldRan = true;"};
    }
    if (path == "/bridge.js") return ProtocolResponse{200, {{"Content-Type", "text/javascript"}}, test::kTestBridgeJs};
    if (path == "/eval.js") return ProtocolResponse{200, {{"Content-Type", "text/javascript"}}, kEvalScript};
    std::string html = "<!doctype html><html><head><script src=\"/bridge.js\"></script><script>";
    html += kHashedScript;
    html += "</script><script>";
    html += kUnhashedScript;
    html += "</script><script src=\"/eval.js\"></script></head><body><p>fixture</p></body></html>";
    // Only the HTML answer carries the policy header.
    return ProtocolResponse{200, {{"Content-Type", "text/html"}, {"Content-Security-Policy", csp}}, html};
  };
}

class ShellWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ctx = generated_context(compiled_config(), nullptr);
    // Fails with the context's error text if generating the context fails.
    ASSERT_TRUE(ctx) << ctx.error();
    AppOptions options;
    options.asset_server = fixture_server(page_policy(*ctx), probe_);
    // Records opened links under mu_, because the test reads the list while pumping the loop.
    options.opener = [this](const std::string& uri) {
      std::lock_guard lock(mu_);
      opened_.push_back(uri);
    };
    options.web_data_dir = dir_.path() / "EBWebView";
    AppBuilder builder;
    builder.options(std::move(options))
        .facility(std::make_unique<UnavailableFacility>("updater", std::vector<std::string>{"updater"}))
        .invoke_handler([this](Call& call) { return handler_ ? handler_(call) : false; });
    auto app = builder.build(std::move(*ctx));
    ASSERT_TRUE(app) << app.error();
    app_ = std::move(*app);
    // Uses the bridge page from the test support code; later tests wait on it again after reloads.
    view_ = test::start_bridge_page(*app_);
    ASSERT_NE(view_, nullptr);
  }

  // Opens the gate so any held "/held.js" request finishes before the fixture is destroyed.
  void TearDown() override { probe_->release(); }

  // The settled outcome of `expr` (a promise) in the page: {"ok": v} or {"err": e}.
  core::Json settle(const std::string& expr) {
    auto v = page_eval(view_, "return await hsSettle(" + expr + ");");
    // A JSON string never equals an {"ok"} or {"err"} object, so a failed evaluation shows up as a
    // mismatch.
    return v ? *v : core::Json("page evaluation failed");
  }

  test::TempDir dir_;
  std::shared_ptr<ServerProbe> probe_ = std::make_shared<ServerProbe>();
  std::unique_ptr<App> app_;
  WebKitWebView* view_ = nullptr;
  CommandHandler handler_;
  std::mutex mu_;
  std::vector<std::string> opened_;
};

// The hashed inline script ran and the unhashed one did not. eval threw, the page is a secure
// context with crypto.subtle, and its origin is the app's own.
TEST_F(ShellWebTest, PolicyAdmitsOnlyHashedAndOwnScriptsInASecureContext) {
  auto v = page_eval(view_, R"(return {hashed: window.hashedRan === true,
      unhashed: window.unhashedRan === true,
      evalRan: window.evalRan === true,
      evalRefused: typeof window.evalError === 'string',
      secure: window.isSecureContext === true,
      subtle: typeof crypto.subtle === 'object' && crypto.subtle !== null,
      origin: location.origin };)");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["hashed"], true);
  EXPECT_EQ((*v)["unhashed"], false);
  EXPECT_EQ((*v)["evalRan"], false);
  EXPECT_EQ((*v)["evalRefused"], true);
  EXPECT_EQ((*v)["secure"], true);
  EXPECT_EQ((*v)["subtle"], true);
  EXPECT_EQ((*v)["origin"], "heathstall://localhost");
}

TEST_F(ShellWebTest, RejectionTextsOfTheBridge) {
  struct Case {
    const char* call;
    core::Json expected;
  };
  const Case cases[] = {
      {"hsInvoke('x', {})", {{"err", "Command x not found"}}},
      {"hsCall('x', {})", {{"err", "Command x not found"}}},
      {"hsInvoke('vdk_outbox_list ', {})", {{"err", "Command vdk_outbox_list  not found"}}},
      {"hsInvoke('plugin:window|set_size', {})", {{"err", "Command plugin:window|set_size not allowed by ACL"}}},
      {"hsInvoke('plugin:os|platform', {})", {{"err", "Command plugin:os|platform not allowed by ACL"}}},
      {"hsCall('plugin:os|platform', {})", {{"err", "Command plugin:os|platform not allowed by ACL"}}},
      {"hsInvoke('plugin:nogroup', {})", {{"err", "Command plugin:nogroup not allowed by ACL"}}},
      {"hsInvoke('plugin:updater|check', {})", {{"err", "updater facility is not available yet"}}},
      {"hsInvoke('plugin:image|new', {})", {{"err", "image facility is not available yet"}}},
      {"hsInvoke('plugin:app|version', {})", {{"ok", "1.9.7"}}},
      {"hsCall('plugin:app|identifier', {})", {{"ok", "uk.heathstall.desktop"}}},
      {"hsInvoke('plugin:window|title', {})", {{"ok", "HeathStall"}}},
      {"hsInvoke('plugin:window|is_visible')", {{"ok", true}}},
      {"hsInvoke('plugin:event|emit', {event: 'bad name!'})",
       {{"err", "invalid event name `bad name!`: only letters, digits, '-', '/', ':' and '_' are allowed"}}},
      {"hsInvoke('dropped', {})", {{"err", "Command dropped ended without an answer"}}},
  };
  // Takes "dropped" and returns true without answering it, which the bridge reports as "ended
  // without an answer". Every other name returns false, giving "not found", an ACL refusal or a
  // built-in answer.
  handler_ = [](Call& call) { return call.command == "dropped"; };  // taken, then dropped unanswered
  for (const auto& c : cases) EXPECT_EQ(settle(c.call), c.expected) << c.call;
}

TEST_F(ShellWebTest, ProgramCommandsReachTheHandlerWithTheirArguments) {
  std::vector<Call> seen;
  // Resolves with the arguments, then keeps the call so the test can check afterwards what the
  // handler received.
  handler_ = [&](Call& call) {
    if (call.command != "echo") return false;
    call.responder->resolve(core::Json{{"args", call.args}});
    seen.push_back(std::move(call));
    return true;
  };
  EXPECT_EQ(settle("hsInvoke('echo', {a: 1, b: 'two'})"), (core::Json{{"ok", {{"args", {{"a", 1}, {"b", "two"}}}}}}));
  // A call made with no arguments reaches the handler as an empty object.
  EXPECT_EQ(settle("hsCall('echo')"), (core::Json{{"ok", {{"args", core::Json::object()}}}}));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].args, core::Json::object());
}

// A record answered as text reaches the page with its fields in declaration
// order, through both answer paths.
TEST_F(ShellWebTest, RecordAnsweredAsTextKeepsItsFieldOrder) {
  handler_ = [](Call& call) {
    if (call.command != "record") return false;
    // The text is passed on as-is; the page must see the keys in the order written, at the top
    // level, in a nested object and in an object inside an array.
    call.responder->resolve_json_text(R"({"zeta":1,"alpha":{"y":true,"b":null},"mid":[{"z":0,"a":1}]})");
    return true;
  };
  const std::string keys = ".then(r => [Object.keys(r), Object.keys(r.alpha), Object.keys(r.mid[0])])";
  const core::Json expected = {{"ok", {{"zeta", "alpha", "mid"}, {"y", "b"}, {"z", "a"}}}};
  EXPECT_EQ(settle("hsCall('record', {})" + keys), expected);
  EXPECT_EQ(settle("hsInvoke('record', {})" + keys), expected);
}

// The page may post a call as an object or as its JSON text; both are read
// and checked alike.
TEST_F(ShellWebTest, MessagesAsObjectsOrJsonTextAreCheckedAlike) {
  handler_ = [](Call& call) {
    if (call.command != "echo") return false;
    call.responder->resolve(call.args);
    return true;
  };
  // Posts straight to the WebKit message handler, bypassing hsInvoke. It gives the parsed reply,
  // "no reply" when there is none, or the refusal text when posting throws.
  ASSERT_TRUE(page_eval(view_, R"(
      window.hsPost = async function (message, asText) {
        const ipc = window.webkit.messageHandlers.ipc;
        try {
          const r = await ipc.postMessage(asText ? JSON.stringify(message) : message);
          return r === undefined ? 'no reply' : JSON.parse(r);
        } catch (e) { return {refused: String(e.message || e)}; }
      };
      return true;)"));
  struct Case {
    const char* message;  // a JavaScript expression
    core::Json expected;
  };
  const core::Json not_object = {{"refused", "the message is not a JSON object"}};
  // An id up to 9007199254740991, the largest integer a JavaScript number holds exactly, is
  // accepted; one more is refused. A null or missing args becomes an empty object. The 'invoke'
  // kind gets no reply to the post itself.
  const Case cases[] = {
      {"{kind: 'call', id: 1, cmd: 'echo', args: {a: 1, b: [2]}}", {{"ok", {{"a", 1}, {"b", {2}}}}}},
      {"{kind: 'call', id: 2, cmd: 'echo'}", {{"ok", core::Json::object()}}},
      {"{kind: 'call', id: 3, cmd: 'echo', args: null}", {{"ok", core::Json::object()}}},
      {"{kind: 'call', id: 9007199254740991, cmd: 'echo', args: {}}", {{"ok", core::Json::object()}}},
      {"{kind: 'call', id: 4, cmd: 'nothing', args: {}}", {{"err", "Command nothing not found"}}},
      {"{kind: 'invoke', id: 5, cmd: 'echo', args: {}}", "no reply"},
      {"[1, 2]", not_object},
      {"'text'", not_object},
      {"7", not_object},
      {"{kind: 'other', id: 6, cmd: 'echo'}", {{"refused", "unknown message kind"}}},
      {"{kind: 1, id: 6, cmd: 'echo'}", {{"refused", "unknown message kind"}}},
      {"{id: 6, cmd: 'echo'}", {{"refused", "unknown message kind"}}},
      {"{kind: 'call', id: -1, cmd: 'echo'}", {{"refused", "the message id must be a non-negative integer"}}},
      {"{kind: 'call', id: 1.5, cmd: 'echo'}", {{"refused", "the message id must be a non-negative integer"}}},
      {"{kind: 'call', id: '1', cmd: 'echo'}", {{"refused", "the message id must be a non-negative integer"}}},
      {"{kind: 'call', id: 9007199254740992, cmd: 'echo'}",
       {{"refused", "the message id must be a non-negative integer"}}},
      {"{kind: 'call', cmd: 'echo'}", {{"refused", "the message id must be a non-negative integer"}}},
      {"{kind: 'call', id: 7, cmd: 5}", {{"refused", "the command name must be a string"}}},
      {"{kind: 'call', id: 7}", {{"refused", "the command name must be a string"}}},
      {"{kind: 'call', id: 8, cmd: 'echo', args: [1]}", {{"refused", "the arguments must be an object"}}},
      {"{kind: 'call', id: 8, cmd: 'echo', args: 'a'}", {{"refused", "the arguments must be an object"}}},
  };
  for (const auto& c : cases) {
    for (const bool as_text : {false, true}) {
      // A top-level string posted as such is itself JSON text (of a string).
      if (!as_text && std::string_view(c.message) == "'text'") continue;
      auto v = page_eval(view_,
                         std::string("return await hsPost(") + c.message + ", " + (as_text ? "true" : "false") + ");");
      // Stops at the first case whose page evaluation fails, naming that message.
      ASSERT_TRUE(v) << c.message;
      EXPECT_EQ(*v, c.expected) << c.message << (as_text ? " as text" : " as object");
    }
  }
}

// Assets are served away from the main thread: while one request is held in
// the server, the main loop keeps answering the page.
TEST_F(ShellWebTest, AssetsAreServedOffTheMainThread) {
  ASSERT_TRUE(page_eval(view_, R"(
      const s = document.createElement('script');
      s.src = '/held.js';
      window.heldDone = new Promise(r => { s.onload = () => r('loaded'); s.onerror = () => r('failed'); });
      document.head.appendChild(s);
      return true;)"));
  // Waits until the server thread is actually holding the request before testing that the page
  // still responds.
  ASSERT_TRUE(pump_until([&] { return probe_->held.load() == 1; }));
  // The page and the bridge still answer while the script is held.
  EXPECT_EQ(settle("hsInvoke('plugin:app|version', {})"), (core::Json{{"ok", "1.9.7"}}));
  // The held script has not run yet, since its request is still in the server.
  EXPECT_EQ(*page_eval(view_, "return window.heldRan === true;"), false);
  probe_->release();
  EXPECT_EQ(*page_eval(view_, "return await window.heldDone;"), "loaded");
  EXPECT_EQ(*page_eval(view_, "return window.heldRan === true;"), true);
  // At least the page, bridge.js, eval.js and held.js went through the server.
  EXPECT_GE(probe_->served.load(), 4);
  EXPECT_EQ(probe_->on_main.load(), 0);
}

TEST_F(ShellWebTest, TwoConcurrentCallsAreAnsweredIndependently) {
  std::vector<std::shared_ptr<Responder>> held;
  std::vector<int> numbers;
  handler_ = [&](Call& call) {
    // Both calls come in before either is answered; the second call starts the answering thread.
    numbers.push_back(call.args["n"].get<int>());
    held.push_back(call.responder);
    if (held.size() == 2) {
      // Answer the second first, from another thread.
      std::thread([held, numbers] {
        held[1]->resolve(numbers[1] * 10);
        held[0]->resolve(numbers[0] * 10);
      }).detach();
    }
    return true;
  };
  auto v = page_eval(view_, R"(
      const order = [];
      const a = hsInvoke('slow', {n: 1}).then(v => { order.push('a'); return v; });
      const b = hsInvoke('slow', {n: 2}).then(v => { order.push('b'); return v; });
      return {values: [await a, await b], order};)");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["values"], (core::Json{10, 20}));
  // b settles before a, which shows that answers are not queued in call order.
  EXPECT_EQ((*v)["order"], (core::Json{"b", "a"}));
}

TEST_F(ShellWebTest, ChannelDeliversTenThousandMessagesInOrder) {
  static constexpr int kCount = 10'000;
  handler_ = [](Call& call) {
    if (call.command != "stream") return false;
    // Gives null when the argument is not a channel from the page, and the handler then rejects
    // the call.
    core::ChannelPtr channel = call.open_channel(call.args["onEvent"]);
    if (channel == nullptr) {
      call.responder->reject("no channel");
      return true;
    }
    std::thread([channel, responder = call.responder] {
      for (int i = 0; i < kCount; ++i) channel->send(core::Json{{"i", i}});
      // The resolve is sent after all the messages, and the page checks it has every message when
      // the call resolves. So channel messages reach the page before the later answer.
      responder->resolve(kCount);
    }).detach();
    return true;
  };
  auto v = page_eval(view_, R"(
      const got = [];
      const n = await hsInvoke('stream', {onEvent: hsChannel(m => got.push(m.i))});
      let inOrder = got.length === n;
      for (let i = 0; inOrder && i < got.length; ++i) inOrder = got[i] === i;
      return {n, count: got.length, inOrder};)");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["n"], kCount);
  EXPECT_EQ((*v)["count"], kCount);
  EXPECT_EQ((*v)["inOrder"], true);
}

// The native side's channels outlive the page that opened them; the page's
// channel ids start again at 1 after a reload. A stream started before the
// reload must not feed the new page's channel of the same id.
TEST_F(ShellWebTest, AStreamStartedBeforeAReloadNeverReachesTheNewPage) {
  // Touched only on the main thread, where the handler runs and where the test reads it.
  std::vector<core::ChannelPtr> held;  // main thread
  handler_ = [&held](Call& call) {
    if (call.command != "hold") return false;
    core::ChannelPtr channel = call.open_channel(call.args["onEvent"]);
    // Returning false makes the command count as not found, and the page's await then throws.
    if (channel == nullptr) return false;
    held.push_back(channel);
    call.responder->resolve(nullptr);
    return true;
  };
  const std::string open = R"(
      window.got = [];
      const onEvent = hsChannel(m => got.push(m));
      await hsInvoke('hold', {onEvent});
      return onEvent.__channel;)";
  auto first = page_eval(view_, open);
  ASSERT_TRUE(first);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0]->send(core::Json{{"from", "before"}}));
  ASSERT_TRUE(test::wait_page(view_, "got.length === 1"));

  // The new page does not have beforeReload, which is how the wait tells the reload apart from the
  // old page.
  ASSERT_TRUE(page_eval(view_, "window.beforeReload = true; location.reload(); return true;"));
  ASSERT_TRUE(test::wait_page(view_,
                              "!window.beforeReload && typeof window.hsInvoke === 'function' && "
                              "document.readyState === 'complete'"));
  auto second = page_eval(view_, open);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first) << "the new page's channel has the old one's id";
  ASSERT_EQ(held.size(), 2u);

  // From the stream's own thread, as a command sends.
  bool old_sent = true;
  // Sends from another thread, as a command's stream would. The join happens before old_sent is
  // read.
  std::thread([&] {
    old_sent = held[0]->send(core::Json{{"from", "old"}});
    EXPECT_TRUE(held[1]->send(core::Json{{"from", "new"}}));
  }).join();
  EXPECT_FALSE(old_sent) << "the old page's channel is closed";
  // In order: had the old message gone out, it would have come first.
  ASSERT_TRUE(test::wait_page(view_, "got.length >= 1"));
  // Only the new page's message arrived; the old channel's send was refused before anything was
  // queued.
  EXPECT_EQ(*page_eval(view_, "return got;"), (core::Json{{{"from", "new"}}}));
}

// A message queued for the page of one load and not yet delivered when
// another load commits is dropped.
TEST_F(ShellWebTest, AMessageQueuedForAnEarlierLoadIsDropped) {
  PageSink& sink = *app_->window("main")->bridge().sink();
  ASSERT_TRUE(page_eval(view_, "window.seen = []; return true;"));
  // The id of the load whose page is showing now.
  const std::uint64_t load = sink.load();
  // The test thread is blocked in join, so the main loop cannot deliver anything until
  // load_committed below has already moved the load on.
  std::thread([&] {
    // Off the main thread: queued for the main loop.
    EXPECT_TRUE(sink.send_script_to_load(load, "seen.push('earlier load')"));
    EXPECT_TRUE(sink.send_script("seen.push('any load')"));
  }).join();
  // Drops the queued script aimed at the earlier load. The script sent without a load still goes
  // out.
  sink.load_committed();  // before the main loop delivers the queue
  // A send aimed at a load that has already been replaced is refused at once.
  EXPECT_FALSE(sink.send_script_to_load(load, "seen.push('after')"));
  ASSERT_TRUE(test::wait_page(view_, "seen.length >= 1"));
  EXPECT_EQ(*page_eval(view_, "return seen;"), (core::Json{"any load"}));
}

TEST_F(ShellWebTest, EventsReachThePageFromAnyThreadAndBadNamesAreRefused) {
  ASSERT_TRUE(page_eval(view_, "window.gotEvents = []; hsListen('test://ping', p => gotEvents.push(p)); return true;"));
  std::thread([bus = &app_->events()] {
    // Each emit runs off the main thread; the bus passes them to the page.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(bus->emit("test://ping", core::Json{{"n", i}}));
  }).join();
  // A space makes the name invalid, so emit returns an error instead of delivering.
  auto refused = app_->events().emit("test://bad name", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("invalid event name"), std::string::npos);
  // The page's own emit goes through the bus as well.
  EXPECT_EQ(settle("hsInvoke('plugin:event|emit', {event: 'test://ping', payload: {n: 3}})"),
            (core::Json{{"ok", nullptr}}));
  // Four events in all: three from the thread and one from the page's own emit, which arrive in
  // the order they were sent.
  ASSERT_TRUE(pump_until([&] {
    auto n = page_eval(view_, "return gotEvents.length;");
    return n && *n == 4;
  }));
  EXPECT_EQ(*page_eval(view_, "return gotEvents.map(p => p.n);"), (core::Json{0, 1, 2, 3}));
}

TEST_F(ShellWebTest, NavigationStaysInTheAppOriginAndLinksGoToTheSystemHandler) {
  int loads_started = 0;
  // The unary + turns the captureless lambda into a plain function pointer for G_CALLBACK.
  auto on_load = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED) ++*static_cast<int*>(data);
  };
  const gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), &loads_started);

  // A navigation off the app's origin that must not start a load.
  ASSERT_TRUE(page_eval(view_, "location.href = 'http://127.0.0.1:9/away'; return true;"));
  ASSERT_TRUE(page_eval(view_,
                        "const a = document.createElement('a'); a.href = 'https://heathstall.invalid/x';"
                        "document.body.appendChild(a); a.click(); return true;"));
  // The clicked external link is handed to the opener instead of being loaded in the view.
  const bool opened = pump_until([&] {
    std::lock_guard lock(mu_);
    return !opened_.empty();
  });
  ASSERT_TRUE(opened);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(opened_, (std::vector<std::string>{"https://heathstall.invalid/x"}));
  }
  // The page is still the app's own and still answers.
  EXPECT_EQ(settle("hsInvoke('plugin:app|name')"), (core::Json{{"ok", "HeathStall"}}));
  // Neither navigation started a load in the web view.
  EXPECT_EQ(loads_started, 0);
  EXPECT_EQ(origin_of(webkit_web_view_get_uri(view_)), "heathstall://localhost");
  // Disconnected before loads_started goes out of scope, because the handler holds a pointer to
  // it.
  g_signal_handler_disconnect(view_, id);
}

// A page script cannot blank the window: the top frame never stays on
// about:blank (the start page comes back), while a subframe may load it.
TEST_F(ShellWebTest, OnlyASubframeMayBeAboutBlank) {
  std::vector<std::string> committed;  // the top frame's loads
  auto on_load = +[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_COMMITTED) static_cast<std::vector<std::string>*>(data)->push_back(uri ? uri : "");
  };
  const gulong id = g_signal_connect(view_, "load-changed", G_CALLBACK(on_load), &committed);

  // A subframe may show about:blank, and its load does not appear among the top frame's commits.
  auto frame = page_eval(view_, R"(
      const f = document.createElement('iframe');
      f.src = 'about:blank';
      await new Promise(resolve => { f.onload = resolve; document.body.appendChild(f); });
      return f.contentWindow.location.href;)");
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, "about:blank");
  EXPECT_EQ(committed, std::vector<std::string>{});

  ASSERT_TRUE(page_eval(view_, "location.href = 'about:blank'; return true;"));
  // Waits until the top frame has committed at least twice, has finished loading, and is back on
  // the app's origin.
  ASSERT_TRUE(pump_until([&] {
    const char* uri = webkit_web_view_get_uri(view_);
    return committed.size() >= 2 && !webkit_web_view_is_loading(view_) && uri != nullptr &&
           origin_of(uri) == "heathstall://localhost";
  }));
  // The blank page did commit first, and the start page then replaced it.
  EXPECT_EQ(committed.front(), "about:blank");
  EXPECT_EQ(origin_of(committed.back()), "heathstall://localhost");
  // The restored page must have the bridge again before a command is sent.
  ASSERT_TRUE(test::wait_page(view_, "typeof window.hsInvoke === 'function'"));
  EXPECT_EQ(settle("hsInvoke('plugin:app|name')"), (core::Json{{"ok", "HeathStall"}}));
  g_signal_handler_disconnect(view_, id);
}

// The main window follows the configuration: title, no decorations, resizable, a default size of
// 1024 by 768, a 32-pixel-wide icon, and visible. The theme given to the page matches the native
// one.
TEST_F(ShellWebTest, WindowMainFollowsTheConfiguration) {
  Window* w = app_->window("main");
  GtkWindow* gw = w->gtk_window();
  EXPECT_STREQ(gtk_window_get_title(gw), "HeathStall");
  EXPECT_FALSE(gtk_window_get_decorated(gw));
  EXPECT_TRUE(gtk_window_get_resizable(gw));
  int width = 0, height = 0;
  gtk_window_get_default_size(gw, &width, &height);
  EXPECT_EQ(width, 1024);
  EXPECT_EQ(height, 768);
  GdkPixbuf* icon = gtk_window_get_icon(gw);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 32);
  EXPECT_TRUE(w->is_visible());
  EXPECT_EQ(settle("hsInvoke('plugin:window|theme')"), (core::Json{{"ok", w->theme()}}));
}

// A page of another origin that reaches the bridge can call nothing, neither
// the program's commands nor plugin commands.
TEST(ShellRemoteOriginTest, RemotePageCannotCallAnyCommand) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  // No App is built here, so the test thread is marked as the main thread for the bridge's thread
  // checks.
  mark_main_thread();
  WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // Takes over the floating reference, so the g_object_unref at the end frees the view.
  g_object_ref_sink(view);
  int dispatched = 0;
  // The app's asset origin is the one origin given to the bridge; the dispatcher only counts the
  // calls that reach it.
  auto bridge = Bridge::attach(view, "main", std::string(kAssetOrigin), [&](Call) { ++dispatched; });
  const std::string html = std::string("<!doctype html><script>") + test::kTestBridgeJs + "</script><p>remote</p>";
  // The base URI gives the loaded HTML a remote origin.
  webkit_web_view_load_html(view, html.c_str(), "https://remote.invalid/page");
  ASSERT_TRUE(test::wait_page(view, "typeof window.hsInvoke === 'function'"));
  EXPECT_EQ(origin_of(webkit_web_view_get_uri(view)), "https://remote.invalid");
  // Program commands and plugin commands alike get the ACL refusal, through both hsInvoke and
  // hsCall.
  for (const char* cmd : {"vdk_outbox_list", "keychain_get_item", "plugin:app|version", "plugin:window|close"}) {
    const std::string refused = std::string("Command ") + cmd + " not allowed by ACL";
    auto v = page_eval(view, std::string("return await hsSettle(hsInvoke('") + cmd + "', {}));");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, (core::Json{{"err", refused}})) << cmd;
    auto w = page_eval(view, std::string("return await hsSettle(hsCall('") + cmd + "', {}));");
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, (core::Json{{"err", refused}})) << cmd;
  }
  // No call reached the dispatcher at all.
  EXPECT_EQ(dispatched, 0);
  // The bridge is released while the view it was attached to is still alive.
  bridge.reset();
  g_object_unref(view);
}

}  // namespace
}  // namespace heathstall::shell
