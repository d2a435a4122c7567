/*
 * Builds and runs the GTK/WebKit desktop shell. AppBuilder::build initialises GTK and gathers the
 * facilities. It then creates one WebKit web context with its data directories, memory limit,
 * optional automation and the asset scheme. App creates one window per configured entry, runs the
 * setup hook and runs GTK's main loop. Page calls reach dispatch, which sends plugin-prefixed
 * commands to the facility that owns their group after a capability check and all others to the
 * command handler. The program ends through exit: called directly, when the last window is
 * destroyed, or when an automated session closes its view.
 */
#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <utility>

#include "core/log.hpp"
#include "core/try.hpp"
#include "identity.hpp"
#include "log_targets.hpp"
#include "platform/known_folders.hpp"
#include "shell/capability.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kTarget = log_targets::kShellApp;

// Megabytes; WebKit's default is the machine's memory, at most 3 GB.
constexpr unsigned kWebProcessMemoryLimitMb = 384;

std::filesystem::path default_web_data_dir(const AppContext& ctx) {
  auto local = platform::known_folders().local_app_data();
  // If the local data folder cannot be resolved, the web data goes under the current directory
  // instead.
  std::filesystem::path base = local ? *local : std::filesystem::path(".");
  return base / ctx.identifier / identity::kWebViewDataFolder;
}

// The driver closes its browsing context when its session ends. The main
// window only hides on a close request (the tray brings it back), so here the
// program ends instead; otherwise every ended session would leave it running.
void on_automated_view_close(WebKitWebView*, void* self) { static_cast<App*>(self)->exit(0); }

WebKitWebView* on_create_web_view(WebKitAutomationSession*, void* self) {
  App* app = static_cast<App*>(self);
  Window* main = app->window("main");
  WebKitWebView* view = main != nullptr ? main->web_view() : nullptr;
  // The object data marks the view, so repeated create-web-view requests connect the close handler
  // only once.
  if (view != nullptr && g_object_get_data(G_OBJECT(view), "hs-automation-close") == nullptr) {
    g_object_set_data(G_OBJECT(view), "hs-automation-close", self);
    g_signal_connect(view, "close", G_CALLBACK(on_automated_view_close), self);
  }
  // Automation sessions reuse the main window's view. Without a main window, null is returned to
  // the session.
  return view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, void* self) {
  App* app = static_cast<App*>(self);
  WebKitApplicationInfo* info = webkit_application_info_new();
  // Reports the product name and the package's major, minor and patch version to the driver.
  webkit_application_info_set_name(info, app->context().product_name.c_str());
  const auto& p = app->context().package;
  webkit_application_info_set_version(info, static_cast<guint64>(p.major), static_cast<guint64>(p.minor),
                                      static_cast<guint64>(p.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

}  // namespace

std::string setup_failed(std::string_view error) { return "error while running the setup hook: " + std::string(error); }

std::string facility_not_available(std::string_view name) {
  return std::string(name) + " facility is not available yet";
}

void UnavailableFacility::handle(App&, Call call) {
  HS_ASSERT_MAIN_THREAD();
  // Every call to this facility is rejected with the not-available message, whatever its command.
  call.responder->reject(core::Json(facility_not_available(name_)));
}

// ---- AppBuilder

AppBuilder& AppBuilder::facility(std::unique_ptr<Facility> facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::options(AppOptions options) {
  options_ = std::move(options);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> AppBuilder::build(AppContext context) {
  // Without a display this fails before anything is built. Only after success is the calling
  // thread marked as the main thread that later assertions check.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  mark_main_thread();
  std::unique_ptr<App> app(new App());
  app->context_ = std::move(context);
  app->options_ = std::move(options_);
  app->handler_ = std::move(handler_);
  app->setup_ = std::move(setup_);
  app->facilities_ = core_facilities();
  // Core facilities come first in the list, so when a core facility and an added one claim the
  // same group, dispatch picks the core one.
  for (auto& f : facilities_) app->facilities_.push_back(std::move(f));
  // The builder's list is emptied, so a later build would get only the core facilities.
  facilities_.clear();

  const std::filesystem::path data_dir = app->options_.web_data_dir.value_or(default_web_data_dir(app->context_));
  const std::string data = data_dir.string();
  // The cache directory is always the cache subfolder of the data directory.
  const std::string cache = (data_dir / "cache").string();
  // A memory limit for the web and network processes: past a third of it they
  // drop caches, past half of it they release all they can. Idle, the page
  // stays well below it; it bounds growth over a long session. The network
  // process takes its settings when it starts, so they go in before the data
  // manager exists.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  // With 384 MB, the processes drop caches past about 128 MB and release all they can past 192 MB.
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMb);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  app->web_context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                      "memory-pressure-settings", pressure, nullptr));
  // The context has been given the manager and the settings, so the local references are released
  // here.
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(manager);
  // One page from our own scheme: no memory or disk cache of resources.
  webkit_web_context_set_cache_model(app->web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

  if (app->options_.automation == Automation::On) {
    // Automation is allowed only when the options ask for it. Each started session then gets the
    // application info and the view hook.
    webkit_web_context_set_automation_allowed(app->web_context_, TRUE);
    g_signal_connect(app->web_context_, "automation-started", G_CALLBACK(on_automation_started), app.get());
  }

  AssetServer server = app->options_.asset_server;
  // An asset server given in the options wins. Otherwise one is built from the embedded assets
  // when there are any.
  if (!server && app->context_.assets != nullptr) server = embedded_asset_server(app->context_);
  if (!server) return std::unexpected("no asset server: the embedded front end is missing");
  register_asset_protocol(app->web_context_, std::move(server));
  return app;
}

// ---- App

App::~App() {
  // Windows are destroyed before the web context they were created with is unreffed.
  windows_.clear();
  if (web_context_ != nullptr) g_object_unref(web_context_);
}

Window* App::window(std::string_view label) {
  HS_ASSERT_MAIN_THREAD();
  for (auto& w : windows_) {
    // The first window whose label matches wins.
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

Facility* App::facility(std::string_view name) {
  for (auto& f : facilities_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

std::expected<void, std::string> App::create_windows() {
  // An empty window list is an error rather than an app without windows.
  if (context_.windows.empty()) return std::unexpected("the configuration lists no window");
  for (const auto& config : context_.windows) {
    WindowOptions wo;
    wo.web_context = web_context_;
    // Example: a config url of index.html becomes the asset origin followed by /index.html.
    wo.start_uri = std::string(kAssetOrigin) + "/" + config.url;
    wo.own_origin = std::string(kAssetOrigin);
    wo.opener = options_.opener;
    wo.automation = options_.automation;
    wo.page_settings = context_.service.to_json();
    // dispatch captures this, so no window may outlive the App; the destructor clears the windows
    // first.
    wo.dispatch = [this](Call call) { dispatch(std::move(call)); };
    auto window = Window::create(config, std::move(wo));
    if (window == nullptr) return std::unexpected("cannot create the window " + config.label);
    const WindowIcon& icon = context_.default_icon;
    // The icon is used only if its buffer holds exactly width×height×4 RGBA bytes; for example,
    // 32×32 needs 4096 bytes. Otherwise the window gets no icon.
    if (icon.width > 0 && icon.rgba.size() == static_cast<std::size_t>(icon.width * icon.height * 4)) {
      GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
      GdkPixbuf* pixbuf =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
      gtk_window_set_icon(window->gtk_window(), pixbuf);
      // gtk_window_set_icon keeps its own reference, so the local pixbuf and bytes are released.
      g_object_unref(pixbuf);
      g_bytes_unref(bytes);
    }
    events_.add_page(window->label(), window->bridge().sink());
    Window* raw = window.get();
    raw->set_destroyed_handler([this, label = raw->label()] {
      // The program ends when its last window is gone.
      bool any = false;
      // Another window counts as alive only while it still has a web view. The destroyed window is
      // skipped by its label.
      for (auto& w : windows_) any = any || (w->label() != label && w->web_view() != nullptr);
      if (!any) exit(0);
    });
    windows_.push_back(std::move(window));
  }
  return {};
}

std::expected<void, std::string> App::start() {
  HS_ASSERT_MAIN_THREAD();
  // A second start returns success without creating windows or running the hook again.
  if (started_) return {};
  started_ = true;
  if (auto created = create_windows(); !created) return created;
  if (setup_) {
    // A failing setup hook makes start fail with its error wrapped by setup_failed.
    HS_CHECK(setup_(*this), setup_failed);
  }
  return {};
}

std::expected<int, std::string> App::run() {
  HS_ASSERT_MAIN_THREAD();
  if (auto created = create_windows(); !created) return std::unexpected(created.error());
  started_ = true;
  if (setup_) {
    // Unlike start, run prints a failing hook's error to stderr and returns exit status 1 instead
    // of an error.
    auto done = setup_(*this);
    if (!done) {
      std::fprintf(stderr, "%s\n", setup_failed(done.error()).c_str());
      return 1;
    }
  }
  // running_ lets exit tell whether the main loop is active. An exit before the loop only records
  // the status, which run then returns.
  running_ = true;
  gtk_main();
  running_ = false;
  return exit_status_;
}

void App::exit(int status) {
  HS_ASSERT_MAIN_THREAD();
  exit_status_ = status;
  if (running_) gtk_main_quit();
}

void App::restart_into(std::filesystem::path program) {
  HS_ASSERT_MAIN_THREAD();
  core::log::info(kTarget, "ending for the updated program to start");
  // The program path is only recorded here, and the main loop then ends with status 0.
  restart_program_ = std::move(program);
  exit(0);
}

void App::dispatch(Call call) {
  HS_ASSERT_MAIN_THREAD();
  if (call.command.starts_with(kPluginPrefix)) {
    // Plugin-prefixed commands go to facilities by their group; every other command goes to the
    // command handler.
    const std::string_view group = call.group();
    // The bridge passes on calls from pages of the program's own origin only.
    if (group.empty() || !context_.capability.allows(call.command, call.window, true)) {
      // An empty group, or a command the capability set does not allow for this window, is
      // rejected as not allowed before any facility sees it.
      call.responder->reject(core::Json(command_not_allowed(call.command)));
      return;
    }
    for (auto& f : facilities_) {
      // The first facility in list order that lists the group takes the call, and the search ends
      // there.
      for (const auto& g : f->groups()) {
        if (g != group) continue;
        f->handle(*this, std::move(call));
        return;
      }
    }
    call.responder->reject(core::Json(command_not_found(call.command)));
    return;
  }
  // Having no handler, or a handler that returns false, rejects the call as not found.
  if (!handler_ || !handler_(call)) call.responder->reject(core::Json(command_not_found(call.command)));
}

}  // namespace heathstall::shell
