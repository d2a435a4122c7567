// A bare WebKitGTK window loading the same page as the program (the embedded
// front end through the same scheme and policy), to the first paint. The floor
// that bench/startup.sh compares the program with.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/asset_protocol.hpp"
#include "shell/assets.hpp"
#include "shell/context.hpp"
#include "startup_probe.hpp"

int main() {
  if (!gtk_init_check(nullptr, nullptr)) return 1;
  auto ctx = heathstall::shell::generated_context(heathstall::shell::compiled_config(),
                                                  &heathstall::shell::embedded_assets());
  if (!ctx) return 1;
  WebKitWebContext* web_context = webkit_web_context_new();
  heathstall::shell::register_asset_protocol(web_context, heathstall::shell::embedded_asset_server(*ctx));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1024, 768);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_context));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  heathstall::bench::report_first_paint(view, [] { gtk_main_quit(); });
  webkit_web_view_load_uri(view, "heathstall://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
