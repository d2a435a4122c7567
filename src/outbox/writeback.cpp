#include "outbox/writeback.hpp"

#include <fmt/format.h>

#include <utility>

#include "commands/reply.hpp"
#include "core/json.hpp"
#include "outbox/transport.hpp"

namespace heathstall::outbox {
namespace {

bool read_text(const core::Json& object, std::string_view key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::optional<OutboxAiMetadata> read_ai_metadata(std::string_view text) {
  auto parsed = core::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const core::Json& object = *parsed;
  OutboxAiMetadata metadata;
  if (!read_text(object, "chat_id", metadata.chat_id)) return std::nullopt;
  if (!read_text(object, "provider", metadata.provider)) return std::nullopt;
  if (!read_text(object, "model", metadata.model)) return std::nullopt;
  if (!read_text(object, "account_id", metadata.account_id)) return std::nullopt;
  if (auto it = object.find("sender_id"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    metadata.sender_id = it->get<std::string>();
  }
  if (auto it = object.find("is_team_chat"); it != object.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    metadata.is_team_chat = it->get<bool>();
  }
  return metadata;
}

std::string writeback_message(const OutboxAiMetadata& metadata, std::string_view reply_text) {
  core::OrderedJson message = core::OrderedJson::object();
  message["chat_id"] = metadata.chat_id;
  message["content"] = core::OrderedJson{{"plaintext", std::string(reply_text)}};
  message["model"] = metadata.model;
  message["provider"] = metadata.provider;
  message["role"] = "assistant";
  message["sender_id"] = nullptr;
  return core::dump_compact(message);
}

std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

std::string status_with_reason(int status) {
  auto phrase = http_reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

OutboxResult<std::string> ai_reply_text(std::string_view provider, std::string_view body) {
  auto reply = commands::parse_ai_reply(provider, body);
  if (!reply) return std::unexpected(VdkOutboxError::io(std::move(reply).error()));
  if (!reply->text.empty()) return std::move(reply->text);
  // The proxy answers on its Anthropic path for every row; a reply that the
  // provider's format reads as empty may still carry its text in the other one.
  const std::string_view other = provider == "openai" ? std::string_view("anthropic") : std::string_view("openai");
  auto alternative = commands::parse_ai_reply(other, body);
  if (alternative && !alternative->text.empty()) return std::move(alternative->text);
  return std::string();
}

core::Task<OutboxResult<void>> AiResponseWriteback::write_back(const OutboxAiMetadata& metadata,
                                                               const std::string& reply_text) {
  auto base = state_->supabase_url();
  if (!base) co_return std::unexpected(VdkOutboxError::no_session_context());
  auto token = state_->access_token();
  if (!token) co_return std::unexpected(VdkOutboxError::no_session_context());

  core::HttpRequest request;
  request.method = "POST";
  request.url = join_url(*base, kWritebackPath);
  request.body = writeback_message(metadata, reply_text);
  request.connect_timeout = limits_.connect;
  request.total_timeout = limits_.table_request;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Authorization", "Bearer " + *token);
  request.headers.emplace_back("apikey", *token);
  request.headers.emplace_back("Prefer", "return=minimal");

  auto answer = co_await client_->send(std::move(request));
  if (!answer) co_return std::unexpected(VdkOutboxError::io(fmt::format("response write-back: {}", answer.error().message)));
  const int status = answer->status();
  if (status < 200 || status > 299) {
    co_return std::unexpected(
        VdkOutboxError::io(fmt::format("response write-back returned {}", status_with_reason(status))));
  }
  co_return OutboxResult<void>();
}

}  // namespace heathstall::outbox
