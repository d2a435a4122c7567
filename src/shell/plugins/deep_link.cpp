/*
 * Keeps the deep link of this launch and takes one from the arguments of later launches,
 * announcing those with an event; get_current reports it to the page. Arguments pass through
 * deep_link_in_args first, so only a single valid URL of a configured scheme ever becomes current.
 */
#include "shell/plugins/deep_link.hpp"

#include <glib.h>

#include <algorithm>
#include <string_view>

#include "core/log.hpp"
#include "log_targets.hpp"
#include "shell/app.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::shell {
namespace {

constexpr std::string_view kTarget = log_targets::kDeepLink;

}  // namespace

std::optional<std::string> deep_link_in_args(const std::vector<std::string>& args,
                                             const std::vector<std::string>& schemes) {
  if (args.size() != 2) return std::nullopt;
  const std::string& candidate = args[1];
  // The scheme is read here, not with g_uri_peek_scheme: that one interns
  // every scheme it sees for the process's life, and any program of the
  // user's can launch us with arguments of its choice.
  const auto colon = candidate.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view scheme(candidate.data(), colon);
  const bool known = std::any_of(schemes.begin(), schemes.end(), [&](const std::string& s) {
    return s.size() == scheme.size() && g_ascii_strncasecmp(s.data(), scheme.data(), s.size()) == 0;
  });
  if (!known || !g_uri_is_valid(candidate.c_str(), G_URI_FLAGS_NONE, nullptr)) return std::nullopt;
  return candidate;
}

void DeepLinkFacility::handle(App&, Call call) {
  HS_ASSERT_MAIN_THREAD();
  if (call.group_command() != "get_current")
    return call.responder->reject(quoted_command(call.command) + " is not supported");
  if (!current_) return call.responder->resolve(nullptr);
  call.responder->resolve(core::Json::array({*current_}));
}

void DeepLinkFacility::take_start_args(App& app, const std::vector<std::string>& args) {
  if (auto url = deep_link_in_args(args, app.context().deep_link_schemes)) current_ = std::move(*url);
}

void DeepLinkFacility::take_later_args(App& app, const std::vector<std::string>& args) {
  auto url = deep_link_in_args(args, app.context().deep_link_schemes);
  if (!url) return;
  current_ = *url;
  // current_ is set before the event goes out, so a failed emit is only logged and get_current
  // still returns the new URL.
  if (auto sent = app.events().emit(kNewUrlEvent, core::Json::array({*url})); !sent) {
    core::log::warn(kTarget, "the new deep link could not be announced", {{"error", sent.error()}});
  }
}

}  // namespace heathstall::shell
