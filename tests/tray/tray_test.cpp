// The tray on a real shell under Xvfb: its menu, the mute flag and its
// events, the window requests, the middle click's target, the missing icon,
// and Quit ending the main loop with status 0.
#include "tray/tray.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "shell/app.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::tray {
namespace {

// Unlike wait_until it drives the default main context itself, since GTK and D-Bus callbacks run
// only when the context is iterated; it sleeps 0.5 ms between non-blocking iterations and gives up
// after 30 s.
bool pump_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!done()) g_usleep(500);
  }
  return true;
}

// Runs every ready source without blocking, so callbacks queued while the tray and app were torn
// down run before the next test starts.
void pump_pending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

// Records each event with whether the main window was visible when it came.
class RecordingEmitter final : public core::EventEmitter {
 public:
  struct Sent {
    std::string name;
    core::Json payload;
    bool window_visible;
  };
  std::expected<void, std::string> emit(std::string_view event, const core::Json& payload) override {
    // The window is looked up at emit time, so window_visible shows its state at the very moment
    // of the event, which lets a test check what the handler did first.
    shell::Window* w = app != nullptr ? app->window("main") : nullptr;
    sent.push_back({std::string(event), payload, w != nullptr && w->is_visible()});
    return {};
  }
  shell::App* app = nullptr;
  std::vector<Sent> sent;
};

// Builds an app whose assets are one fixed HTML page, whose opener discards URLs and whose web
// data lives in the test's folder; a build error becomes a test failure and a null result.
std::unique_ptr<shell::App> build_app(shell::AppContext ctx, const test::TempDir& dir, shell::SetupHook hook = {}) {
  shell::AppOptions options;
  options.asset_server = [](std::string_view) {
    return shell::ProtocolResponse{200, {{"Content-Type", "text/html"}}, "<!doctype html><p>tray</p>"};
  };
  options.opener = [](const std::string&) {};
  options.web_data_dir = dir.path() / "EBWebView";
  shell::AppBuilder builder;
  builder.options(std::move(options));
  if (hook) builder.setup(std::move(hook));
  auto app = builder.build(std::move(ctx));
  if (!app) {
    ADD_FAILURE() << app.error();
    return nullptr;
  }
  return std::move(*app);
}

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MUTED is process-wide, so each test resets it instead of inheriting what the previous test
    // left.
    MUTED.store(false);
    auto ctx = shell::generated_context(shell::compiled_config(), nullptr);
    ASSERT_TRUE(ctx) << ctx.error();
    app_ = build_app(std::move(*ctx), dir_);
    ASSERT_NE(app_, nullptr);
    ASSERT_TRUE(app_->start());
    // Set before the tray is built, so the emitter can already look up the main window for the
    // tray's first event.
    events_.app = app_.get();
    auto tray = build_tray(*app_, app_->context(), events_);
    ASSERT_TRUE(tray) << tray.error();
    tray_.emplace(std::move(*tray));
    window_ = app_->window("main");
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    // The tray goes first, since it was built on the app.
    tray_.reset();
    app_.reset();
    pump_pending();
  }

  // Activates the item as a click would, so the tray's handler has run by the time this returns.
  void choose(const char* id) {
    GtkWidget* item = tray_->item(id);
    ASSERT_NE(item, nullptr) << id;
    gtk_menu_item_activate(GTK_MENU_ITEM(item));
  }
  bool mute_mark() { return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(tray_->item("mute"))); }

  test::TempDir dir_;
  std::unique_ptr<shell::App> app_;
  RecordingEmitter events_;
  std::optional<Tray> tray_;
  shell::Window* window_ = nullptr;
};

TEST_F(TrayTest, MenuHoldsTheFourItemsInOrderAndTheIconItsTooltip) {
  const std::vector<std::pair<std::string, bool>> expected{
      {"Open App", false}, {"New Chat", false}, {"Mute Notifications", true}, {"Quit", false}};
  // The menu is reached through an item's parent, and its children are checked in order.
  GtkWidget* menu = gtk_widget_get_parent(tray_->item("open_app"));
  ASSERT_TRUE(GTK_IS_MENU(menu));
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  std::vector<std::pair<std::string, bool>> got;
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    ASSERT_TRUE(GTK_IS_MENU_ITEM(w)) << "no separators";
    EXPECT_TRUE(gtk_widget_is_sensitive(w));
    got.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(w)), GTK_IS_CHECK_MENU_ITEM(w));
  }
  g_list_free(children);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(mute_mark());
  EXPECT_STREQ(app_indicator_get_title(tray_->indicator()), "HeathStall");
  EXPECT_EQ(app_indicator_get_status(tray_->indicator()), APP_INDICATOR_STATUS_ACTIVE);
  // The middle click (secondary activate) targets the Open App item.
  EXPECT_EQ(app_indicator_get_secondary_activate_target(tray_->indicator()), tray_->item("open_app"));
  // The icon: the context's 32 x 32 pixels, written as a PNG for this run.
  const std::string icon = app_indicator_get_icon(tray_->indicator());
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
  ASSERT_NE(loaded, nullptr) << icon;
  EXPECT_EQ(gdk_pixbuf_get_width(loaded), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(loaded), 32);
  const auto& rgba = app_->context().default_icon.rgba;
  const guchar* px = gdk_pixbuf_read_pixels(loaded);
  // A rowstride of 128 is 32 pixels × 4 bytes, so the rows are RGBA with no padding and the file's
  // pixels compare directly with the context's rgba buffer.
  EXPECT_TRUE(gdk_pixbuf_get_rowstride(loaded) == 128 && std::equal(rgba.begin(), rgba.end(), px));
  g_object_unref(loaded);
}

TEST_F(TrayTest, MuteTwiceEndsWhereItBeganWithTrueThenFalse) {
  choose("mute");
  EXPECT_TRUE(MUTED.load());
  EXPECT_TRUE(mute_mark());
  choose("mute");
  EXPECT_FALSE(MUTED.load());
  EXPECT_FALSE(mute_mark());
  ASSERT_EQ(events_.sent.size(), 2u);
  EXPECT_EQ(events_.sent[0].name, "tray://muted");
  EXPECT_EQ(events_.sent[0].payload, core::Json::parse(R"({"muted":true})"));
  EXPECT_EQ(events_.sent[1].name, "tray://muted");
  EXPECT_EQ(events_.sent[1].payload, core::Json::parse(R"({"muted":false})"));
}

TEST_F(TrayTest, MuteFollowsTheFlagWhereTheMarkHadDrifted) {
  MUTED.store(true);  // the mark still shows false
  // Calling the handler directly with the check item shows that the new state comes from the flag
  // (true to false), not from the mark.
  on_tray_menu_event(*app_, events_, "mute", GTK_CHECK_MENU_ITEM(tray_->item("mute")));
  EXPECT_FALSE(MUTED.load());
  EXPECT_FALSE(mute_mark());
  ASSERT_EQ(events_.sent.size(), 1u);
  EXPECT_EQ(events_.sent[0].payload, core::Json::parse(R"({"muted":false})"));
}

TEST_F(TrayTest, NewChatShowsTheWindowBeforeItsEvent) {
  // Hidden first, so the recorded visibility proves the handler showed the window before it
  // emitted.
  window_->hide();
  ASSERT_FALSE(window_->is_visible());
  choose("new_chat");
  ASSERT_EQ(events_.sent.size(), 1u);
  EXPECT_EQ(events_.sent[0].name, "tray://new-chat");
  EXPECT_TRUE(events_.sent[0].payload.is_null());
  EXPECT_TRUE(events_.sent[0].window_visible);
}

TEST_F(TrayTest, OpenAppBringsBackAHiddenWindowAndSendsNothing) {
  window_->hide();
  choose("open_app");
  EXPECT_TRUE(window_->is_visible());
  choose("open_app");  // already shown: still shown
  EXPECT_TRUE(window_->is_visible());
  EXPECT_TRUE(events_.sent.empty());
}

TEST_F(TrayTest, UnknownIdsDoNothing) {
  window_->hide();
  // Near misses of real ids: empty, a label, a trailing space, other case, and extra suffixes;
  // none may act.
  for (const char* id : {"", "Open App", "open_app ", "OPEN_APP", "quit2", "mute_"}) {
    on_tray_menu_event(*app_, events_, id, GTK_CHECK_MENU_ITEM(tray_->item("mute")));
  }
  EXPECT_FALSE(window_->is_visible());
  EXPECT_FALSE(MUTED.load());
  EXPECT_TRUE(events_.sent.empty());
}

TEST(TrayHost, NoStatusNotifierHostIsReportedOnceAndIsNoError) {
  // The test session bus has no status-notifier watcher.
  std::mutex mu;
  std::vector<std::string> lines;
  // Trace level for the library target keeps the tray's report from being filtered out; the sink
  // keeps only lines from the tray's kTarget.
  core::log::set_filter_for_test(*core::log::Filter::parse("heathstall_desktop_lib=trace"), false);
  core::log::set_structured_sink([&](core::log::Level, std::string_view target, std::string_view line) {
    std::lock_guard lock(mu);
    if (target == kTarget) lines.emplace_back(line);
  });
  auto ctx = shell::generated_context(shell::compiled_config(), nullptr);
  ASSERT_TRUE(ctx) << ctx.error();
  test::TempDir dir;
  auto app = build_app(std::move(*ctx), dir);
  ASSERT_NE(app, nullptr);
  ASSERT_TRUE(app->start());
  RecordingEmitter events;
  auto tray = build_tray(*app, app->context(), events);
  ASSERT_TRUE(tray) << tray.error();
  const bool reported = pump_until([&] {
    // lines is read under the same lock the sink takes when it appends.
    std::lock_guard lock(mu);
    return !lines.empty();
  });
  // Let the indicator settle further; the report stays single.
  for (int i = 0; i < 200; ++i) {
    // About 200 ms of further iterations, so a duplicate report would have time to arrive.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  // Removed before the checks, because the sink captures locals by reference and a failing ASSERT
  // would otherwise leave it pointing at freed stack.
  core::log::set_structured_sink({});
  ASSERT_TRUE(reported);
  EXPECT_FALSE(tray->shown());
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no status-notifier host"), std::string::npos) << lines[0];
}

TEST(TrayBuild, AMissingOrMisshapenDefaultIconFails) {
  auto base = shell::generated_context(shell::compiled_config(), nullptr);
  ASSERT_TRUE(base) << base.error();
  test::TempDir dir;
  auto app = build_app(*base, dir);
  ASSERT_NE(app, nullptr);
  RecordingEmitter events;
  // Three bad icons: an empty one, 32 × 32 with 4095 bytes where 32 × 32 × 4 = 4096 are needed,
  // and one with zero width.
  std::vector<shell::WindowIcon> icons{{}, {32, 32, std::vector<std::uint8_t>(4095)}, {0, 32, {}}};
  for (const auto& icon : icons) {
    // Each attempt copies the good context and changes only the icon, so the icon alone causes the
    // failure.
    shell::AppContext ctx = *base;
    ctx.default_icon = icon;
    auto tray = build_tray(*app, ctx, events);
    ASSERT_FALSE(tray);
    EXPECT_EQ(tray.error(), missing_icon_error());
  }
  EXPECT_NE(missing_icon_error().find("default window icon"), std::string::npos);
}

TEST(TrayQuit, QuitEndsTheMainLoopWithStatusZeroWhileTheWindowIsHidden) {
  auto ctx = shell::generated_context(shell::compiled_config(), nullptr);
  ASSERT_TRUE(ctx) << ctx.error();
  test::TempDir dir;
  RecordingEmitter events;
  std::optional<Tray> tray;
  // The tray is built in the setup hook, and Quit is queued as an idle source so it fires only
  // once run() is iterating the main loop.
  auto app = build_app(std::move(*ctx), dir, [&](shell::App& a) -> std::expected<void, std::string> {
    auto built = build_tray(a, a.context(), events);
    if (!built) return std::unexpected(built.error());
    tray.emplace(std::move(*built));
    // Hidden before Quit fires, so the test covers quitting while no window is shown.
    a.window("main")->hide();
    g_idle_add(
        [](gpointer item) -> gboolean {
          gtk_menu_item_activate(GTK_MENU_ITEM(item));
          return G_SOURCE_REMOVE;
        },
        tray->item("quit"));
    return {};
  });
  ASSERT_NE(app, nullptr);
  app->exit(3);  // an earlier status, before the loop runs, is replaced
  auto status = app->run();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(app->window("main")->is_visible());
  // Released explicitly because tray was declared before app and would otherwise outlive it.
  tray.reset();
}

}  // namespace
}  // namespace heathstall::tray
