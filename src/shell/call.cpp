/*
 * Implements the call helpers that need code: the default text answer of a Responder, the
 * splitting of plugin command names, the reading of the page's message into a CallMessage, and the
 * error texts that quote a command name. read_call_message checks kind, id, cmd and args in that
 * order and returns the refusal text of the first field that fails.
 */
#include "shell/call.hpp"

#include <utility>

#include "core/text.hpp"

namespace heathstall::shell {
namespace {

// 2^53 - 1, the largest integer a JavaScript number holds exactly; larger ids are refused.
constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

}  // namespace

void Responder::resolve_json_text(std::string json_text) {
  auto value = core::parse(json_text);
  if (value) {
    resolve(*value);
  } else {
    // A reply that does not parse is turned into a rejection, so the call is still answered.
    reject(core::Json("the answer is not one JSON document: " + value.error()));
  }
}

std::optional<PluginCommand> split_plugin_command(std::string_view name) {
  if (!name.starts_with(kPluginPrefix)) return std::nullopt;
  std::string_view rest = name.substr(kPluginPrefix.size());
  auto bar = rest.find('|');
  // bar == 0 refuses an empty group such as "plugin:|x"; an empty command is kept, so "plugin:a|"
  // gives group "a" and command "".
  if (bar == std::string_view::npos || bar == 0) return std::nullopt;
  return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

std::string_view Call::group() const {
  auto split = split_plugin_command(command);
  return split ? split->group : std::string_view();
}

std::string_view Call::group_command() const {
  auto split = split_plugin_command(command);
  return split ? split->command : std::string_view();
}

std::expected<CallMessage, const char*> read_call_message(std::string_view text) {
  auto parsed = core::parse(text);
  if (!parsed || !parsed->is_object()) return std::unexpected("the message is not a JSON object");
  core::Json& msg = *parsed;
  CallMessage m;
  auto kind_it = msg.find("kind");
  const std::string* kind =
      kind_it != msg.end() && kind_it->is_string() ? &kind_it->get_ref<const std::string&>() : nullptr;
  if (kind == nullptr || (*kind != "invoke" && *kind != "call")) return std::unexpected("unknown message kind");
  m.kind = *kind == "call" ? CallMessage::Kind::Call : CallMessage::Kind::Invoke;
  auto id_it = msg.find("id");
  // Negative, fractional and string ids all fail is_number_unsigned, so -1, 1.5 and "1" are
  // refused alike.
  if (id_it == msg.end() || !id_it->is_number_unsigned() || id_it->get<std::uint64_t>() > kMaxSafeInteger) {
    return std::unexpected("the message id must be a non-negative integer");
  }
  m.id = id_it->get<std::uint64_t>();
  auto cmd_it = msg.find("cmd");
  if (cmd_it == msg.end() || !cmd_it->is_string()) return std::unexpected("the command name must be a string");
  // Moving the name out is allowed because the "args" lookup below does not depend on it.
  m.command = std::move(cmd_it->get_ref<std::string&>());
  // An explicit null counts as absent, so both end up as {} below.
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (!a->is_object()) return std::unexpected("the arguments must be an object");
    m.args = std::move(*a);
  } else {
    m.args = core::Json::object();
  }
  return m;
}

std::string quoted_command(std::string_view command) { return core::excerpt(command); }

std::string command_not_found(std::string_view name) { return "Command " + quoted_command(name) + " not found"; }

std::string command_not_allowed(std::string_view key) {
  return "Command " + quoted_command(key) + " not allowed by ACL";
}

}  // namespace heathstall::shell
