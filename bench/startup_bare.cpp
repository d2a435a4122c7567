// A bare WebKitGTK window loading the same page as the program (the embedded
// front end through the same scheme and policy), to the first paint. The floor
// that bench/startup.sh and bench/startup_memory.sh compare the program with.
//
// Without options the window uses WebKit's defaults and ends at the first
// paint. Options (each one web-view setting, so that its effect can be
// measured on its own):
//   --idle                    stay open after the first paint (memory figures)
//   --cache-model=document-viewer|document-browser|web-browser
//   --hw-accel=never|on-demand|always
//   --memory-limit=MB         memory-pressure limit of the web and network processes
//   --poll-interval=S         their memory check interval (WebKit's default: 30 s)
//   --no-page-cache
//   --no-media                no media elements, media source, WebAudio or WebGL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/asset_protocol.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "startup_probe.hpp"

namespace {

struct Tuning {
  bool idle = false;
  bool set_cache_model = false;
  WebKitCacheModel cache_model = WEBKIT_CACHE_MODEL_WEB_BROWSER;
  bool set_hw_accel = false;
  WebKitHardwareAccelerationPolicy hw_accel = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
  unsigned memory_limit_mb = 0;  // 0: WebKit's default settings
  double poll_interval_s = 0;
  bool no_page_cache = false;
  bool no_media = false;
};

bool parse(int argc, char** argv, Tuning& t) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    auto value = [&](std::string_view prefix) -> std::string_view {
      return a.starts_with(prefix) ? a.substr(prefix.size()) : std::string_view{};
    };
    if (a == "--idle") {
      t.idle = true;
    } else if (auto v = value("--cache-model="); !v.empty()) {
      t.set_cache_model = true;
      if (v == "document-viewer") {
        t.cache_model = WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER;
      } else if (v == "document-browser") {
        t.cache_model = WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER;
      } else if (v == "web-browser") {
        t.cache_model = WEBKIT_CACHE_MODEL_WEB_BROWSER;
      } else {
        return false;
      }
    } else if (auto v = value("--hw-accel="); !v.empty()) {
      t.set_hw_accel = true;
      if (v == "never") {
        t.hw_accel = WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
      } else if (v == "on-demand") {
        t.hw_accel = WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
      } else if (v == "always") {
        t.hw_accel = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
      } else {
        return false;
      }
    } else if (auto v = value("--memory-limit="); !v.empty()) {
      t.memory_limit_mb = static_cast<unsigned>(std::strtoul(std::string(v).c_str(), nullptr, 10));
      if (t.memory_limit_mb == 0) return false;
    } else if (auto v = value("--poll-interval="); !v.empty()) {
      t.poll_interval_s = std::strtod(std::string(v).c_str(), nullptr);
      if (t.poll_interval_s <= 0) return false;
    } else if (a == "--no-page-cache") {
      t.no_page_cache = true;
    } else if (a == "--no-media") {
      t.no_media = true;
    } else {
      return false;
    }
  }
  return true;
}

WebKitWebContext* new_web_context(const Tuning& t) {
  if (t.memory_limit_mb == 0 && t.poll_interval_s <= 0) return webkit_web_context_new();
  WebKitMemoryPressureSettings* mp = webkit_memory_pressure_settings_new();
  if (t.memory_limit_mb > 0) webkit_memory_pressure_settings_set_memory_limit(mp, t.memory_limit_mb);
  if (t.poll_interval_s > 0) webkit_memory_pressure_settings_set_poll_interval(mp, t.poll_interval_s);
  // The network process's settings must be in place before the first data
  // manager exists.
  webkit_website_data_manager_set_memory_pressure_settings(mp);
  auto* ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", mp, nullptr));
  webkit_memory_pressure_settings_free(mp);
  return ctx;
}

}  // namespace

int main(int argc, char** argv) {
  Tuning tuning;
  if (!parse(argc, argv, tuning)) {
    std::fprintf(stderr,
                 "usage: %s [--idle] [--cache-model=M] [--hw-accel=P] [--memory-limit=MB] "
                 "[--poll-interval=S] [--no-page-cache] [--no-media]\n",
                 argv[0]);
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  auto ctx =
      heathstall::shell::generated_context(heathstall::shell::compiled_config(), &heathstall::shell::embedded_assets());
  if (!ctx) return 1;
  WebKitWebContext* web_context = new_web_context(tuning);
  if (tuning.set_cache_model) webkit_web_context_set_cache_model(web_context, tuning.cache_model);
  heathstall::shell::register_asset_protocol(web_context, heathstall::shell::embedded_asset_server(*ctx));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_context));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (tuning.set_hw_accel) webkit_settings_set_hardware_acceleration_policy(settings, tuning.hw_accel);
  if (tuning.no_page_cache) webkit_settings_set_enable_page_cache(settings, FALSE);
  if (tuning.no_media) {
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  const bool idle = tuning.idle;
  heathstall::bench::report_first_paint(view, [idle] {
    if (!idle) gtk_main_quit();
  });
  webkit_web_view_load_uri(view, "heathstall://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
