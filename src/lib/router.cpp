#include "lib/router.hpp"

#include <fmt/format.h>

#include <exception>

#include "commands/chat.hpp"
#include "commands/health.hpp"
#include "commands/keychain.hpp"
#include "commands/models.hpp"
#include "outbox/commands.hpp"
#include "outbox/connection_commands.hpp"
#include "outbox/drain.hpp"
#include "outbox/state.hpp"
#include "outbox/transport.hpp"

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
    outcome =
        Outcome(std::unexpect, core::Json(fmt::format("command `{}` failed: {}", ctx.name(),
                                                      core::detail::describe_exception(std::current_exception()))));
  }
  if (responder == nullptr) co_return;
  if (outcome) {
    // As text, so that the page sees a record's fields in declaration order.
    responder->resolve_json_text(core::dump_compact(*outcome));
  } else {
    responder->reject(outcome.error());
  }
}

// Binds a parameter (or ends the command with its rejection).
#define HS_PARAM(var, ...)  \
  auto var = (__VA_ARGS__); \
  if (!var) co_return std::unexpected(std::move(var).error())

// Each entry obtains the parameters in declaration order and runs the command.
CommandTable build_command_table() {
  CommandTable table;

  // Session context.
  table["vdk_set_session_context"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_PARAM(account_id, json_param<std::string>(ctx, "accountId"));
    HS_PARAM(access_token, json_param<std::string>(ctx, "accessToken"));
    HS_PARAM(data_plane_url, json_param<std::string>(ctx, "dataPlaneUrl"));
    HS_PARAM(supabase_url, json_param<std::string>(ctx, "supabaseUrl"));
    co_return to_outcome(co_await outbox::vdk_set_session_context(std::move(*state), std::move(*account_id),
                                                                  std::move(*access_token), std::move(*data_plane_url),
                                                                  std::move(*supabase_url)));
  };
  table["vdk_clear_session_context"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(state, managed<outbox::OutboxState>(ctx, "state"));
    co_return to_outcome(co_await outbox::vdk_clear_session_context(std::move(*state)));
  };

  // Instant-message cursor and range fetch; connection state.
  table["vdk_im_cursor"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_PARAM(args, json_param<outbox::ImCursorArgs>(ctx, "args", outbox::parse_im_cursor_args));
    co_return to_outcome(co_await outbox::vdk_im_cursor(std::move(*state), std::move(*args)));
  };
  table["vdk_im_fetch_range"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_PARAM(args, json_param<outbox::ImFetchRangeArgs>(ctx, "args", outbox::parse_im_fetch_range_args));
    co_return to_outcome(co_await outbox::vdk_im_fetch_range(std::move(*state), std::move(*args)));
  };
  table["vdk_connection_state"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(tracker, managed<outbox::ConnectionTracker>(ctx, "tracker"));
    co_return to_outcome(co_await outbox::vdk_connection_state(std::move(*tracker)));
  };
  table["vdk_set_im_connection"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_PARAM(tracker, managed<outbox::ConnectionTracker>(ctx, "tracker"));
    HS_PARAM(status, json_param<std::string>(ctx, "status"));
    co_return to_outcome(
        co_await outbox::vdk_set_im_connection(std::move(*state), std::move(*tracker), std::move(*status)));
  };

  // AI chat: the streamed reply, the model list, the connection check.
  table["send_message_stream"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(request, json_param<commands::ChatRequest>(ctx, "request", commands::parse_chat_request));
    HS_PARAM(on_event, json_param<core::ChannelPtr>(ctx, "onEvent"));
    co_return to_outcome(co_await commands::send_message_stream(std::move(*request), std::move(*on_event)));
  };
  table["list_models"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(api_key, json_param<std::string>(ctx, "apiKey"));
    HS_PARAM(anthropic_token, json_param<std::optional<std::string>>(ctx, "anthropicToken"));
    HS_PARAM(provider, json_param<std::optional<std::string>>(ctx, "provider"));
    co_return to_outcome(
        co_await commands::list_models(std::move(*api_key), std::move(*anthropic_token), std::move(*provider)));
  };
  table["check_connection"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(api_key, json_param<std::string>(ctx, "apiKey"));
    co_return to_outcome(co_await commands::check_connection(std::move(*api_key)));
  };

  // Credential store.
  table["keychain_get_item"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(key, json_param<std::string>(ctx, "key"));
    co_return to_outcome(co_await commands::keychain_get_item(std::move(*key)));
  };
  table["keychain_set_item"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(key, json_param<std::string>(ctx, "key"));
    HS_PARAM(value, json_param<std::string>(ctx, "value"));
    co_return to_outcome(co_await commands::keychain_set_item(std::move(*key), std::move(*value)));
  };
  table["keychain_remove_item"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(key, json_param<std::string>(ctx, "key"));
    co_return to_outcome(co_await commands::keychain_remove_item(std::move(*key)));
  };
  table["get_api_key"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await commands::get_api_key());
  };
  table["set_api_key"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(key, json_param<std::string>(ctx, "key"));
    co_return to_outcome(co_await commands::set_api_key(std::move(*key)));
  };
  table["delete_api_key"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await commands::delete_api_key());
  };
  table["get_anthropic_token"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await commands::get_anthropic_token());
  };
  table["set_anthropic_token"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(token, json_param<std::string>(ctx, "token"));
    co_return to_outcome(co_await commands::set_anthropic_token(std::move(*token)));
  };
  table["delete_anthropic_token"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await commands::delete_anthropic_token());
  };
  table["get_openai_token"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await commands::get_openai_token());
  };
  table["set_openai_token"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(token, json_param<std::string>(ctx, "token"));
    co_return to_outcome(co_await commands::set_openai_token(std::move(*token)));
  };
  table["delete_openai_token"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await commands::delete_openai_token());
  };

  // Outbox queue.
  table["vdk_outbox_enqueue"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_PARAM(registry, managed<outbox::DrainRegistry>(ctx, "registry"));
    HS_PARAM(transports, managed<outbox::TransportRegistry>(ctx, "transportReg"));
    HS_PARAM(args, json_param<outbox::EnqueueArgs>(ctx, "args", outbox::parse_enqueue_args));
    co_return to_outcome(co_await outbox::vdk_outbox_enqueue(std::move(*state), std::move(*registry),
                                                             std::move(*transports), std::move(*args)));
  };
  table["vdk_outbox_list"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_PARAM(args, json_param<outbox::ListArgs>(ctx, "args", outbox::parse_list_args));
    co_return to_outcome(co_await outbox::vdk_outbox_list(std::move(*state), std::move(*args)));
  };
  table["vdk_outbox_status"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_PARAM(args, json_param<outbox::StatusArgs>(ctx, "args", outbox::parse_status_args));
    co_return to_outcome(co_await outbox::vdk_outbox_status(std::move(*state), std::move(*args)));
  };
  table["vdk_outbox_cancel"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_PARAM(args, json_param<outbox::CancelArgs>(ctx, "args", outbox::parse_cancel_args));
    co_return to_outcome(co_await outbox::vdk_outbox_cancel(std::move(*state), std::move(*args)));
  };
  table["vdk_outbox_retry_terminal"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_PARAM(registry, managed<outbox::DrainRegistry>(ctx, "registry"));
    HS_PARAM(transports, managed<outbox::TransportRegistry>(ctx, "transportReg"));
    HS_PARAM(args, json_param<outbox::RetryTerminalArgs>(ctx, "args", outbox::parse_retry_terminal_args));
    co_return to_outcome(co_await outbox::vdk_outbox_retry_terminal(std::move(*state), std::move(*registry),
                                                                    std::move(*transports), std::move(*args)));
  };
  table["vdk_outbox_purge_expired"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_PARAM(state, managed<outbox::OutboxState>(ctx, "state"));
    co_return to_outcome(co_await outbox::vdk_outbox_purge_expired(std::move(*state)));
  };

  return table;
}

#undef HS_PARAM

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
