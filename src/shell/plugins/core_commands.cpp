// The shell's own command groups: app, event, window and path
// (shell/plugins/path.hpp), and the groups whose behaviour is not built yet.
#include <atomic>
#include <utility>

#include "shell/app.hpp"
#include "shell/plugins/path.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kShellVersion = "1.0.0";

std::string not_available(std::string_view group, std::string_view command) {
  return "plugin:" + std::string(group) + "|" + std::string(command) + " is not available yet";
}

class AppGroup final : public Facility {
 public:
  std::string_view name() const override { return "app"; }
  std::vector<std::string> groups() const override { return {"app"}; }
  void handle(App& app, PluginRequest r) override {
    const auto& ctx = app.context();
    if (r.command == "version") return r.responder->resolve(ctx.package.version);
    if (r.command == "name") return r.responder->resolve(ctx.product_name);
    if (r.command == "identifier") return r.responder->resolve(ctx.identifier);
    if (r.command == "shell_version") return r.responder->resolve(std::string(kShellVersion));
    if (r.command == "bundle_type") return r.responder->resolve(nullptr);
    if (r.command == "register_listener" || r.command == "remove_listener") return r.responder->resolve(nullptr);
    r.responder->reject(not_available(r.group, r.command));
  }
};

class EventGroup final : public Facility {
 public:
  std::string_view name() const override { return "event"; }
  std::vector<std::string> groups() const override { return {"event"}; }
  void handle(App& app, PluginRequest r) override {
    auto event = r.args.find("event");
    if (event == r.args.end() || !event->is_string()) {
      return r.responder->reject("invalid args `event` for command `" + r.command + "`: expected a string");
    }
    const std::string name = event->get<std::string>();
    if (!core::is_valid_event_name(name)) return r.responder->reject(invalid_event_name(name));
    if (r.command == "listen") return r.responder->resolve(next_id_.fetch_add(1));
    if (r.command == "unlisten") return r.responder->resolve(nullptr);
    const core::Json payload = r.args.value("payload", core::Json(nullptr));
    if (r.command == "emit") {
      auto sent = app.events().emit(name, payload);
      return sent ? r.responder->resolve(nullptr) : r.responder->reject(sent.error());
    }
    if (r.command == "emit_to") {
      std::string target;
      if (auto t = r.args.find("target"); t != r.args.end()) {
        if (t->is_string()) {
          target = t->get<std::string>();
        } else if (t->is_object() && t->value("label", core::Json()).is_string()) {
          target = (*t)["label"].get<std::string>();
        }
      }
      if (target.empty()) return r.responder->reject("invalid args `target` for command `emit_to`: expected a label");
      auto sent = app.events().emit_to(target, name, payload);
      return sent ? r.responder->resolve(nullptr) : r.responder->reject(sent.error());
    }
    r.responder->reject(not_available(r.group, r.command));
  }

 private:
  std::atomic<std::uint64_t> next_id_{1};
};

class WindowGroup final : public Facility {
 public:
  std::string_view name() const override { return "window"; }
  std::vector<std::string> groups() const override { return {"window"}; }
  void handle(App& app, PluginRequest r) override {
    std::string label = r.window_label;
    if (auto l = r.args.find("label"); l != r.args.end() && l->is_string()) label = l->get<std::string>();
    Window* w = app.window(label);
    if (w == nullptr || w->web_view() == nullptr) return r.responder->reject("window not found: " + label);
    const std::string& c = r.command;
    if (c == "start_dragging") {
      return w->start_dragging() ? r.responder->resolve(nullptr) : r.responder->reject("no pointer press to drag with");
    }
    if (c == "internal_toggle_maximize" || c == "toggle_maximize")
      return w->toggle_maximize(), r.responder->resolve(nullptr);
    if (c == "minimize") return w->minimize(), r.responder->resolve(nullptr);
    if (c == "unminimize") return w->unminimize(), r.responder->resolve(nullptr);
    if (c == "show") return w->show(), r.responder->resolve(nullptr);
    if (c == "hide") return w->hide(), r.responder->resolve(nullptr);
    if (c == "set_focus") return w->set_focus(), r.responder->resolve(nullptr);
    if (c == "close") {
      // Answer first: closing may take the page away.
      r.responder->resolve(nullptr);
      return w->close();
    }
    if (c == "is_maximized") return r.responder->resolve(w->is_maximized());
    if (c == "is_minimized") return r.responder->resolve(w->is_minimized());
    if (c == "is_visible") return r.responder->resolve(w->is_visible());
    if (c == "is_focused") return r.responder->resolve(w->is_focused());
    if (c == "inner_size") {
      auto [width, height] = w->inner_size();
      return r.responder->resolve(core::Json{{"height", height}, {"width", width}});
    }
    if (c == "scale_factor") return r.responder->resolve(w->scale_factor());
    if (c == "title") return r.responder->resolve(w->title());
    if (c == "theme") return r.responder->resolve(w->theme());
    r.responder->reject(not_available(r.group, r.command));
  }
};

}  // namespace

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
