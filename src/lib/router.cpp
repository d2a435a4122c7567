/*
 * Maps each command name the pages can invoke to a coroutine that gathers its inputs and awaits
 * the matching command function. An entry first takes shared objects from the context's managed
 * set (outbox state, connection tracker, drain and transport registries, HTTP clients) and named
 * JSON parameters, in the order written. The first input that fails ends the entry with that error
 * through HS_CO_TRY, so later inputs are not read. The table is built once, on the first call of
 * command_table, and is only read after that.
 */
#include "lib/router.hpp"

#include "commands/chat.hpp"
#include "commands/health.hpp"
#include "commands/keychain.hpp"
#include "commands/models.hpp"
#include "core/try.hpp"
#include "lib/http_clients.hpp"
#include "outbox/commands.hpp"
#include "outbox/connection_commands.hpp"
#include "outbox/drain.hpp"
#include "outbox/state.hpp"
#include "outbox/transport.hpp"

namespace heathstall::lib {

namespace {

using shell::CommandContext;
using shell::json_param;
using shell::managed;
using shell::Outcome;
using shell::to_outcome;

// Each entry obtains the parameters in declaration order and runs the command.
shell::CommandTable build_command_table() {
  // The keys are the command names callers use. The strings given to managed and json_param must
  // match the names the objects and parameters are stored under, so a rename has to be made on
  // both sides.
  shell::CommandTable table;

  // Session context.
  table["vdk_set_session_context"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    // HS_CO_TRY leaves `state` as the std::expected itself, so the handle is reached with *state.
    // On failure the entry co_returns std::unexpected with the error unmapped, which Outcome has
    // to accept.
    HS_CO_TRY(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_CO_TRY(account_id, json_param<std::string>(ctx, "accountId"));
    HS_CO_TRY(access_token, json_param<std::string>(ctx, "accessToken"));
    HS_CO_TRY(data_plane_url, json_param<std::string>(ctx, "dataPlaneUrl"));
    HS_CO_TRY(supabase_url, json_param<std::string>(ctx, "supabaseUrl"));
    // The co_await runs the command to completion before to_outcome converts its result. The
    // inputs are moved in because the entry's locals are not touched again.
    co_return to_outcome(co_await outbox::vdk_set_session_context(std::move(*state), std::move(*account_id),
                                                                  std::move(*access_token), std::move(*data_plane_url),
                                                                  std::move(*supabase_url)));
  };
  // Needs only the outbox state; no parameter is read.
  table["vdk_clear_session_context"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(state, managed<outbox::OutboxState>(ctx, "state"));
    co_return to_outcome(co_await outbox::vdk_clear_session_context(std::move(*state)));
  };

  // Instant-message cursor and range fetch; connection state.
  table["vdk_im_cursor"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(state, managed<outbox::OutboxState>(ctx, "state"));
    // json_param is given the outbox parse function for this argument type, and any error from
    // this step ends the entry before the command is awaited.
    HS_CO_TRY(args, json_param<outbox::ImCursorArgs>(ctx, "args", outbox::parse_im_cursor_args));
    co_return to_outcome(co_await outbox::vdk_im_cursor(std::move(*state), std::move(*args)));
  };
  table["vdk_im_fetch_range"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_CO_TRY(args, json_param<outbox::ImFetchRangeArgs>(ctx, "args", outbox::parse_im_fetch_range_args));
    // The clients are taken after the arguments, so a bad args value is reported even when no
    // clients are registered.
    HS_CO_TRY(clients, managed<HttpClients>(ctx, "clients"));
    // *clients is the managed handle and -> reaches the HttpClients set. im_range is the one
    // client built with the range options.
    co_return to_outcome(
        co_await outbox::vdk_im_fetch_range(*(*clients)->im_range, std::move(*state), std::move(*args)));
  };
  // Reads only the connection tracker, not the outbox state.
  table["vdk_connection_state"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(tracker, managed<outbox::ConnectionTracker>(ctx, "tracker"));
    co_return to_outcome(co_await outbox::vdk_connection_state(std::move(*tracker)));
  };
  // Takes both state and tracker. status is passed on as a plain string, so any check of its value
  // is left to the command.
  table["vdk_set_im_connection"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_CO_TRY(tracker, managed<outbox::ConnectionTracker>(ctx, "tracker"));
    HS_CO_TRY(status, json_param<std::string>(ctx, "status"));
    co_return to_outcome(
        co_await outbox::vdk_set_im_connection(std::move(*state), std::move(*tracker), std::move(*status)));
  };

  // AI chat: the streamed reply, the model list, the connection check.
  table["send_message_stream"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    // The chat entry needs no outbox object. It parses the request first, then takes the channel
    // the reply events go to, then the chat client.
    HS_CO_TRY(request, json_param<commands::ChatRequest>(ctx, "request", commands::parse_chat_request));
    HS_CO_TRY(on_event, json_param<core::ChannelPtr>(ctx, "onEvent"));
    HS_CO_TRY(clients, managed<HttpClients>(ctx, "clients"));
    co_return to_outcome(
        co_await commands::send_message_stream(*(*clients)->chat, std::move(*request), std::move(*on_event)));
  };
  table["list_models"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(api_key, json_param<std::string>(ctx, "apiKey"));
    // These two are typed as optional strings, unlike apiKey, and are handed to list_models as
    // they come.
    HS_CO_TRY(anthropic_token, json_param<std::optional<std::string>>(ctx, "anthropicToken"));
    HS_CO_TRY(provider, json_param<std::optional<std::string>>(ctx, "provider"));
    HS_CO_TRY(clients, managed<HttpClients>(ctx, "clients"));
    co_return to_outcome(co_await commands::list_models(*(*clients)->models, std::move(*api_key),
                                                        std::move(*anthropic_token), std::move(*provider)));
  };
  // Uses the health client, which keeps its own connections, apart from those of chat and model
  // listing.
  table["check_connection"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(api_key, json_param<std::string>(ctx, "apiKey"));
    HS_CO_TRY(clients, managed<HttpClients>(ctx, "clients"));
    co_return to_outcome(co_await commands::check_connection(*(*clients)->health, std::move(*api_key)));
  };

  // Credential store.
  table["keychain_get_item"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    // Credential entries use neither managed objects nor HTTP clients; their only inputs are
    // string parameters, passed straight on.
    HS_CO_TRY(key, json_param<std::string>(ctx, "key"));
    co_return to_outcome(co_await commands::keychain_get_item(std::move(*key)));
  };
  table["keychain_set_item"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(key, json_param<std::string>(ctx, "key"));
    HS_CO_TRY(value, json_param<std::string>(ctx, "value"));
    co_return to_outcome(co_await commands::keychain_set_item(std::move(*key), std::move(*value)));
  };
  table["keychain_remove_item"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(key, json_param<std::string>(ctx, "key"));
    co_return to_outcome(co_await commands::keychain_remove_item(std::move(*key)));
  };
  // The context parameter is unnamed because this command reads no input.
  table["get_api_key"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await commands::get_api_key());
  };
  table["set_api_key"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(key, json_param<std::string>(ctx, "key"));
    co_return to_outcome(co_await commands::set_api_key(std::move(*key)));
  };
  table["delete_api_key"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await commands::delete_api_key());
  };
  table["get_anthropic_token"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await commands::get_anthropic_token());
  };
  table["set_anthropic_token"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(token, json_param<std::string>(ctx, "token"));
    co_return to_outcome(co_await commands::set_anthropic_token(std::move(*token)));
  };
  table["delete_anthropic_token"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await commands::delete_anthropic_token());
  };
  table["get_openai_token"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await commands::get_openai_token());
  };
  table["set_openai_token"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(token, json_param<std::string>(ctx, "token"));
    co_return to_outcome(co_await commands::set_openai_token(std::move(*token)));
  };
  table["delete_openai_token"] = [](CommandContext&) -> core::Task<Outcome> {
    co_return to_outcome(co_await commands::delete_openai_token());
  };

  // Outbox queue.
  table["vdk_outbox_enqueue"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    // Enqueue, terminal retry and keep-reply each take the state, the drain registry and the
    // transport registry, in that order, before their args.
    HS_CO_TRY(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_CO_TRY(registry, managed<outbox::DrainRegistry>(ctx, "registry"));
    HS_CO_TRY(transports, managed<outbox::TransportRegistry>(ctx, "transportReg"));
    HS_CO_TRY(args, json_param<outbox::EnqueueArgs>(ctx, "args", outbox::parse_enqueue_args));
    co_return to_outcome(co_await outbox::vdk_outbox_enqueue(std::move(*state), std::move(*registry),
                                                             std::move(*transports), std::move(*args)));
  };
  // List, status and cancel read only the state and their parsed args.
  table["vdk_outbox_list"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_CO_TRY(args, json_param<outbox::ListArgs>(ctx, "args", outbox::parse_list_args));
    co_return to_outcome(co_await outbox::vdk_outbox_list(std::move(*state), std::move(*args)));
  };
  table["vdk_outbox_status"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_CO_TRY(args, json_param<outbox::StatusArgs>(ctx, "args", outbox::parse_status_args));
    co_return to_outcome(co_await outbox::vdk_outbox_status(std::move(*state), std::move(*args)));
  };
  table["vdk_outbox_cancel"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_CO_TRY(args, json_param<outbox::CancelArgs>(ctx, "args", outbox::parse_cancel_args));
    co_return to_outcome(co_await outbox::vdk_outbox_cancel(std::move(*state), std::move(*args)));
  };
  table["vdk_outbox_retry_terminal"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_CO_TRY(registry, managed<outbox::DrainRegistry>(ctx, "registry"));
    HS_CO_TRY(transports, managed<outbox::TransportRegistry>(ctx, "transportReg"));
    HS_CO_TRY(args, json_param<outbox::RetryTerminalArgs>(ctx, "args", outbox::parse_retry_terminal_args));
    co_return to_outcome(co_await outbox::vdk_outbox_retry_terminal(std::move(*state), std::move(*registry),
                                                                    std::move(*transports), std::move(*args)));
  };
  table["vdk_outbox_keep_reply"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(state, managed<outbox::OutboxState>(ctx, "state"));
    HS_CO_TRY(registry, managed<outbox::DrainRegistry>(ctx, "registry"));
    HS_CO_TRY(transports, managed<outbox::TransportRegistry>(ctx, "transportReg"));
    HS_CO_TRY(args, json_param<outbox::KeepReplyArgs>(ctx, "args", outbox::parse_keep_reply_args));
    co_return to_outcome(co_await outbox::vdk_outbox_keep_reply(std::move(*state), std::move(*registry),
                                                                std::move(*transports), std::move(*args)));
  };
  // Purging expired items takes nothing beyond the state.
  table["vdk_outbox_purge_expired"] = [](CommandContext& ctx) -> core::Task<Outcome> {
    HS_CO_TRY(state, managed<outbox::OutboxState>(ctx, "state"));
    co_return to_outcome(co_await outbox::vdk_outbox_purge_expired(std::move(*state)));
  };

  // Returned by value into command_table's static, the only place the table is built.
  return table;
}

}  // namespace

// A function-local static is initialized once, and concurrent first calls wait for it as C++
// guarantees. The returned reference stays valid for the rest of the program, and later calls get
// the same table without a rebuild.
const shell::CommandTable& command_table() {
  static const shell::CommandTable table = build_command_table();
  return table;
}

}  // namespace heathstall::lib
