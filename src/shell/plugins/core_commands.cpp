// The shell's own command groups: app, event, window and path
// (shell/plugins/path.hpp), and the groups whose behaviour is not built yet.
#include <atomic>
#include <utility>

#include "shell/app.hpp"
#include "shell/main_thread.hpp"
#include "shell/plugins/path.hpp"

namespace heathstall::shell {
namespace {

// Reported by the app group's shell_version command; it is fixed in the code, unlike the package
// version read from the context.
constexpr std::string_view kShellVersion = "1.0.0";

// The shared refusal for commands a group does not know, naming the full command.
std::string not_available(const Call& call) { return quoted_command(call.command) + " is not available yet"; }

class AppGroup final : public Facility {
 public:
  std::string_view name() const override { return "app"; }
  std::vector<std::string> groups() const override { return {"app"}; }
  // Answers from the app context; bundle_type resolves to null, and the two listener commands are
  // accepted with a null answer, so page calls to them succeed without any effect here.
  void handle(App& app, Call call) override {
    HS_ASSERT_MAIN_THREAD();
    const auto& ctx = app.context();
    const std::string_view c = call.group_command();
    if (c == "version") return call.responder->resolve(ctx.package.version);
    if (c == "name") return call.responder->resolve(ctx.product_name);
    if (c == "identifier") return call.responder->resolve(ctx.identifier);
    if (c == "shell_version") return call.responder->resolve(std::string(kShellVersion));
    if (c == "bundle_type") return call.responder->resolve(nullptr);
    if (c == "register_listener" || c == "remove_listener") return call.responder->resolve(nullptr);
    call.responder->reject(not_available(call));
  }
};

class EventGroup final : public Facility {
 public:
  std::string_view name() const override { return "event"; }
  std::vector<std::string> groups() const override { return {"event"}; }
  // Every command of the group needs a valid string `event` argument first, so even an unknown
  // command with a bad event name is refused for its argument rather than as unavailable.
  void handle(App& app, Call call) override {
    HS_ASSERT_MAIN_THREAD();
    const std::string_view c = call.group_command();
    auto event = call.args.find("event");
    if (event == call.args.end() || !event->is_string()) {
      return call.responder->reject("invalid args `event` for command `" + quoted_command(c) + "`: expected a string");
    }
    const std::string name = event->get<std::string>();
    if (!core::is_valid_event_name(name)) return call.responder->reject(invalid_event_name(name));
    // Listener ids come from one counter shared by all pages; unlisten only acknowledges, since no
    // listener table is kept here.
    if (c == "listen") return call.responder->resolve(next_id_.fetch_add(1));
    if (c == "unlisten") return call.responder->resolve(nullptr);
    // A missing payload is sent as null.
    const core::Json payload = call.args.value("payload", core::Json(nullptr));
    if (c == "emit") {
      auto sent = app.events().emit(name, payload);
      return sent ? call.responder->resolve(nullptr) : call.responder->reject(sent.error());
    }
    if (c == "emit_to") {
      std::string target;
      // The target may be a plain label or an object with a string label, e.g. {"label": "main"};
      // any other shape leaves it empty and is refused below.
      if (auto t = call.args.find("target"); t != call.args.end()) {
        if (t->is_string()) {
          target = t->get<std::string>();
        } else if (t->is_object() && t->value("label", core::Json()).is_string()) {
          target = (*t)["label"].get<std::string>();
        }
      }
      if (target.empty())
        return call.responder->reject("invalid args `target` for command `emit_to`: expected a label");
      auto sent = app.events().emit_to(target, name, payload);
      return sent ? call.responder->resolve(nullptr) : call.responder->reject(sent.error());
    }
    call.responder->reject(not_available(call));
  }

 private:
  // The next listen id; fetch_add returns the value before the increment, so the first listen gets
  // 1, the next 2.
  std::atomic<std::uint64_t> next_id_{1};
};

class WindowGroup final : public Facility {
 public:
  std::string_view name() const override { return "window"; }
  std::vector<std::string> groups() const override { return {"window"}; }
  void handle(App& app, Call call) override {
    HS_ASSERT_MAIN_THREAD();
    // The window defaults to the calling page's window; a string `label` argument picks another,
    // and a window without a web view counts as not found.
    std::string label = call.window;
    if (auto l = call.args.find("label"); l != call.args.end() && l->is_string()) label = l->get<std::string>();
    Window* w = app.window(label);
    if (w == nullptr || w->web_view() == nullptr) return call.responder->reject("window not found: " + label);
    const std::string_view c = call.group_command();
    if (c == "start_dragging") {
      return w->start_dragging() ? call.responder->resolve(nullptr)
                                 : call.responder->reject("no pointer press to drag with");
    }
    // The comma operator runs the window action and then resolves with null, which keeps each
    // command to a single return.
    if (c == "internal_toggle_maximize" || c == "toggle_maximize")
      return w->toggle_maximize(), call.responder->resolve(nullptr);
    if (c == "minimize") return w->minimize(), call.responder->resolve(nullptr);
    if (c == "unminimize") return w->unminimize(), call.responder->resolve(nullptr);
    if (c == "show") return w->show(), call.responder->resolve(nullptr);
    if (c == "hide") return w->hide(), call.responder->resolve(nullptr);
    if (c == "set_focus") return w->set_focus(), call.responder->resolve(nullptr);
    if (c == "close") {
      // Answer first: closing may take the page away.
      call.responder->resolve(nullptr);
      return w->close();
    }
    if (c == "is_maximized") return call.responder->resolve(w->is_maximized());
    if (c == "is_minimized") return call.responder->resolve(w->is_minimized());
    if (c == "is_visible") return call.responder->resolve(w->is_visible());
    if (c == "is_focused") return call.responder->resolve(w->is_focused());
    if (c == "inner_size") {
      auto [width, height] = w->inner_size();
      return call.responder->resolve(core::Json{{"height", height}, {"width", width}});
    }
    if (c == "scale_factor") return call.responder->resolve(w->scale_factor());
    if (c == "title") return call.responder->resolve(w->title());
    if (c == "theme") return call.responder->resolve(w->theme());
    call.responder->reject(not_available(call));
  }
};

}  // namespace

// Registration order: the four built groups, then one UnavailableFacility per listed group, each
// refusing every command of its single group.
std::vector<std::unique_ptr<Facility>> core_facilities() {
  std::vector<std::unique_ptr<Facility>> out;
  out.push_back(std::make_unique<AppGroup>());
  out.push_back(std::make_unique<EventGroup>());
  out.push_back(std::make_unique<WindowGroup>());
  out.push_back(std::make_unique<PathFacility>());
  for (const char* group : {"image", "menu", "resources", "tray", "webview"}) {
    out.push_back(std::make_unique<UnavailableFacility>(group, std::vector<std::string>{group}));
  }
  return out;
}

}  // namespace heathstall::shell
