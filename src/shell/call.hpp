// One call from the page, in the one shape every layer takes: the bridge reads
// the page's message and builds the Call once; the App hands it to a facility
// ("plugin:{group}|{command}") or to the command handler (the program's own
// commands), which runs it.
//
// No GTK here: the router, the facilities' logic and their tests use it
// without a display.
//
// Threading: a Call is moved from layer to layer, never shared. Its responder
// and the channels it opens may be used from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/channel.hpp"
#include "core/json.hpp"

namespace heathstall::shell {

// Answers one call exactly once; later answers are ignored. Thread-safe.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(const core::Json& value) = 0;
  virtual void reject(const core::Json& error) = 0;
  // Resolves with ready JSON text (one compact document), which reaches the
  // page as it stands: an answered record keeps its fields in declaration
  // order. Responders that can pass text on override this; the default reads
  // the text back into a value (whose object keys are then in byte order).
  virtual void resolve_json_text(std::string json_text);
};

// Turns a {"__channel": id} argument value into a channel to the calling
// page; nullptr when the value is not a channel reference.
using ChannelOpener = std::function<core::ChannelPtr(const core::Json& value)>;

inline constexpr std::string_view kPluginPrefix = "plugin:";

// The parts of "plugin:{group}|{command}"; views into the name they were split from.
struct PluginCommand {
  std::string_view group;
  std::string_view command;
};

// Splits "plugin:{group}|{command}"; nothing when the name has no "plugin:"
// prefix or no '|' after a non-empty group.
std::optional<PluginCommand> split_plugin_command(std::string_view name);

struct Call {
  std::string command;  // as the page named it: "name" or "plugin:{group}|{command}"
  core::Json args;      // an object (tests may hand in other values; parameters are then absent)
  std::shared_ptr<Responder> responder;
  ChannelOpener open_channel;  // may be empty: no channel can be opened
  std::string window;          // the label of the calling window

  // For "plugin:{group}|{command}" with a non-empty group: the group and the
  // command within it. Both empty for any other name.
  std::string_view group() const;
  std::string_view group_command() const;

  // The channel a {"__channel": id} value refers to; nullptr otherwise.
  core::ChannelPtr channel(const core::Json& value) const { return open_channel ? open_channel(value) : nullptr; }
};

// Takes a call of the program's own commands: returns true when it took the
// call (it then moved from it and answers it), false to leave the call as it
// was, which the App then rejects with "Command {name} not found".
using CommandHandler = std::function<bool(Call& call)>;

// The fields of one well-formed message of the page's bridge (the wire form
// is described in shell/bridge.hpp).
struct CallMessage {
  enum class Kind { Invoke, Call };
  Kind kind = Kind::Invoke;
  std::uint64_t id = 0;
  std::string command;
  core::Json args;  // an object: an absent or null "args" is {}
};

// Reads a message's JSON text. The error is the bridge's refusal text.
std::expected<CallMessage, const char*> read_call_message(std::string_view text);

// What an error text repeats of a command name the page chose: the name, cut
// to a bounded length (core::excerpt).
std::string quoted_command(std::string_view command);

// "Command {name} not found"
std::string command_not_found(std::string_view name);
// "Command {key} not allowed by ACL"
std::string command_not_allowed(std::string_view key);

}  // namespace heathstall::shell
