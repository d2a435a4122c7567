#include "lib/router.hpp"

#include <exception>

#include <fmt/format.h>


namespace heathstall::lib {
namespace {

// One call's task: obtains the parameters, runs the command and answers the
// call with its outcome. `command` is held by the frame for the whole run.
core::Task<void> run_call(CommandFn command, CommandContext ctx, std::shared_ptr<shell::Responder> responder) {
  Outcome outcome;
  try {
    outcome = co_await command(ctx);
  } catch (...) {
    // Commands answer failures as values; a throw is a fault of the command,
    // but the page still gets an answer instead of a call that never ends.
    outcome = Outcome(std::unexpect, core::Json(fmt::format("command `{}` failed: {}", ctx.name(),
                                                            core::detail::describe_exception(std::current_exception()))));
  }
  if (responder == nullptr) co_return;
  if (outcome) {
    responder->resolve(*outcome);
  } else {
    responder->reject(outcome.error());
  }
}

CommandTable build_command_table() {
  CommandTable table;
  return table;
}

}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed(std::string_view command, std::string_view key) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must register the state before using this command", key,
      command);
}

const core::Json* CommandContext::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

const CommandTable& command_table() {
  static const CommandTable table = build_command_table();
  return table;
}

bool route_command(core::Runtime& rt, const shell::ManagedState& state, shell::CommandCall call,
                   const CommandTable& table) {
  auto it = table.find(call.name);
  if (it == table.end()) return false;
  CommandFn command = it->second;
  CommandContext ctx(std::move(call.name), std::move(call.args), state, std::move(call.open_channel));
  rt.spawn(run_call(std::move(command), std::move(ctx), std::move(call.responder)));
  return true;
}

}  // namespace heathstall::lib
