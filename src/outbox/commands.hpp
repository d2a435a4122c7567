// The outbox's commands as the router calls them: plain values in, a JSON
// answer or a VdkOutboxError out. Each command is one task on the runtime;
// its blocking work goes through `with_pooled_connection`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "outbox/error.hpp"
#include "outbox/migrations.hpp"
#include "outbox/state.hpp"

namespace heathstall::outbox {

// Exactly "ai", "im" or "chat"; otherwise InvalidArgument
// "channel must be 'ai', 'im' or 'chat', got '{input}'".
OutboxResult<Channel> parse_channel(std::string_view text);

// Stores the session context after checking that no value is blank (Unicode
// White_Space trimmed for the check only; values are stored as given).
// Answers null. Errors: InvalidArgument.
core::Task<OutboxResult<core::Json>> vdk_set_session_context(std::shared_ptr<OutboxState> state,
                                                             std::string account_id, std::string access_token,
                                                             std::string data_plane_url, std::string supabase_url);

// Clears the session context. Always answers null.
core::Task<OutboxResult<core::Json>> vdk_clear_session_context(std::shared_ptr<OutboxState> state);

}  // namespace heathstall::outbox
