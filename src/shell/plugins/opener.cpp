/*
 * Opens URLs with the desktop's default handler once they pass the opener scope of the app's
 * capability. handle checks the url argument, refuses a `with` program and reveal_item_in_dir,
 * asks check_opener_url, then gives the URL to the injected UriLauncher and resolves or rejects
 * from its outcome. desktop_launcher is the GIO launcher, whose completion callback owns the
 * heap-held done.
 */
#include "shell/plugins/opener.hpp"

#include <gio/gio.h>

#include <memory>
#include <utility>

#include "core/log.hpp"
#include "log_targets.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kTarget = log_targets::kOpener;

// The first character must be a letter; later ones may also be digits, "+", "-" or ".".
bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Only feeds refusal messages, so an empty scheme gets its own wording.
std::string describe_scheme(std::string_view url) {
  const std::string scheme = url_scheme(url);
  return scheme.empty() ? std::string("a URL without a scheme") : "URLs with the scheme `" + scheme + "`";
}

}  // namespace

std::string url_scheme(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!is_scheme_char(c, i == 0)) return {};
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return scheme;
}

std::expected<void, std::string> check_opener_url(const Capability& capability, std::string_view url) {
  // The error names only the scheme, e.g. "Not allowed to open URLs with the scheme `ftp`: outside
  // the opener's scope".
  if (opener_scope_allows(capability, url)) return {};
  return std::unexpected("Not allowed to open " + describe_scheme(url) + ": outside the opener's scope");
}

UriLauncher desktop_launcher() {
  return [](const std::string& uri, LaunchDone done) {
    // done moves to the heap so it outlives this lambda; the GIO callback adopts it and frees it
    // after running it.
    auto* held = new LaunchDone(std::move(done));
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<LaunchDone> cb(static_cast<LaunchDone*>(data));
          GError* error = nullptr;
          if (g_app_info_launch_default_for_uri_finish(result, &error)) {
            (*cb)({});
            return;
          }
          // The message is copied before g_clear_error frees the error.
          std::string why = error != nullptr ? error->message : "unknown error";
          g_clear_error(&error);
          core::log::warn(kTarget, "the desktop could not open the address", {{"error", why}});
          (*cb)(std::unexpected("Failed to open the URL: " + why));
        },
        held);
  };
}

void OpenerFacility::handle(App& app, Call call) {
  HS_ASSERT_MAIN_THREAD();
  if (call.group_command() == "reveal_item_in_dir") {
    return call.responder->reject("plugin:opener|reveal_item_in_dir is not supported: files are never revealed");
  }
  if (call.group_command() != "open_url") {
    return call.responder->reject(quoted_command(call.command) + " is not supported");
  }
  auto url = call.args.find("url");
  if (url == call.args.end() || !url->is_string()) {
    return call.responder->reject("invalid args `url` for command `open_url`: expected a string");
  }
  if (auto with = call.args.find("with"); with != call.args.end() && !with->is_null()) {
    return call.responder->reject("opening with a named program is not supported: only the desktop's default handler");
  }
  const std::string target = url->get<std::string>();
  // The scope is checked before anything launches, so a refused URL never reaches the launcher.
  if (auto allowed = check_opener_url(app.context().capability, target); !allowed) {
    return call.responder->reject(allowed.error());
  }
  launcher_(target, [responder = call.responder](std::expected<void, std::string> outcome) {
    if (outcome) {
      responder->resolve(nullptr);
    } else {
      responder->reject(outcome.error());
    }
  });
}

}  // namespace heathstall::shell
