#include "shell/command_router.hpp"

#include <fmt/format.h>

#include <exception>

namespace heathstall::shell {
namespace {

// One call's task: obtains the parameters, runs the command and answers the
// call with its outcome. The frame holds the command and the call for the
// whole run.
core::Task<void> run_call(CommandFn command, Call call, const ManagedState* state) {
  CommandContext ctx(call, *state);
  Outcome outcome;
  try {
    outcome = co_await command(ctx);
  } catch (...) {
    // Commands answer failures as values; a throw is a fault of the command,
    // but the page still gets an answer instead of a call that never ends.
    outcome =
        Outcome(std::unexpect, core::Json(fmt::format("command `{}` failed: {}", ctx.name(),
                                                      core::detail::describe_exception(std::current_exception()))));
  }
  if (call.responder == nullptr) co_return;
  if (outcome) {
    // As text, so that the page sees a record's fields in declaration order.
    call.responder->resolve_json_text(core::dump_compact(*outcome));
  } else {
    call.responder->reject(outcome.error());
  }
}

}  // namespace

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed(std::string_view command, std::string_view key) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must register the state before using this command", key,
      command);
}

const core::Json* CommandContext::find(std::string_view key) const {
  const core::Json& args = call_->args;
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

bool route_command(core::Runtime& rt, const ManagedState& state, Call&& call, const CommandTable& table) {
  auto it = table.find(call.command);
  if (it == table.end()) return false;
  rt.spawn(run_call(it->second, std::move(call), &state));
  return true;
}

}  // namespace heathstall::shell
