/*
 * Turns an AI proxy reply into rows of the write-back table and reports how those requests ended.
 * read_ai_metadata checks a row's metadata JSON. reply_message_id, question_message and
 * writeback_message build the ids and the compact JSON bodies. AiResponseWriteback sends each POST
 * or DELETE through the shared HTTP client, with the session's token and the table time limit.
 * answer_of and classify_writeback turn every answer into Stored, Retry, WaitForToken or Refused,
 * with an error text that never quotes a body.
 */
#include "outbox/writeback.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <utility>

#include "commands/reply.hpp"
#include "core/json.hpp"
#include "outbox/transport.hpp"

namespace heathstall::outbox {
namespace {

// True only when the key exists and holds a JSON string; on false, `out` is left as it was and the
// caller rejects the whole metadata.
bool read_text(const core::Json& object, std::string_view key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// The four text fields are required; the optional fields may be absent or null. A present optional
// field of the wrong type rejects everything, so {"is_team_chat":"yes"} gives nullopt rather than
// a metadata without the flag.
std::optional<OutboxAiMetadata> read_ai_metadata(std::string_view text) {
  auto parsed = core::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const core::Json& object = *parsed;
  OutboxAiMetadata metadata;
  if (!read_text(object, "chat_id", metadata.chat_id)) return std::nullopt;
  if (!read_text(object, "provider", metadata.provider)) return std::nullopt;
  if (!read_text(object, "model", metadata.model)) return std::nullopt;
  if (!read_text(object, "account_id", metadata.account_id)) return std::nullopt;
  // A null sender_id leaves the field unset, the same as an absent one.
  if (auto it = object.find("sender_id"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    metadata.sender_id = it->get<std::string>();
  }
  if (auto it = object.find("is_team_chat"); it != object.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    metadata.is_team_chat = it->get<bool>();
  }
  if (auto it = object.find("question"); it != object.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    metadata.question = *it;
  }
  if (auto it = object.find("replaces"); it != object.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    metadata.replaces = it->get<std::string>();
  }
  return metadata;
}

// Exactly 36 characters with hyphens at 8, 13, 18 and 23 and hex digits (either case) elsewhere.
// The same 32 hex digits without hyphens fail on length, and so does a uuid in braces.
bool is_plain_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Deterministic: the same row id always gives the same reply id. A repeated write-back of one row
// therefore posts the same id, and the data API's duplicate 409 is then read as already stored.
std::string reply_message_id(std::string_view row_id) {
  const std::string input = fmt::format("heathstall outbox reply {}", row_id);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
  // A uuid of the name-based kind: version 8 (made by our own rule), variant 10.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x80);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  // Only the first 16 digest bytes are used, as 8-4-4-4-12 hex. Because of the two masks,
  // character 14 is always '8' and character 19 is one of 8, 9, a or b.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

// Gives nullopt unless the question is an object with a string "id" and an object "content".
std::optional<std::string> question_message(const OutboxAiMetadata& metadata) {
  if (!metadata.question || !metadata.question->is_object()) return std::nullopt;
  const core::Json& question = *metadata.question;
  auto id = question.find("id");
  if (id == question.end() || !id->is_string()) return std::nullopt;
  auto content = question.find("content");
  if (content == question.end() || !content->is_object()) return std::nullopt;
  // The question's own value wins when it is a string or null, so an explicit null there stays
  // null. Any other type falls back to the metadata's value.
  auto text_or = [&question](std::string_view key, const core::Json& fallback) {
    auto it = question.find(key);
    return it != question.end() && (it->is_string() || it->is_null()) ? *it : fallback;
  };
  // core::Json keeps its members in byte order of their keys.
  core::Json message = core::Json::object();
  message["chat_id"] = text_or("chat_id", core::Json(metadata.chat_id));
  message["content"] = *content;
  message["id"] = *id;
  message["model"] = text_or("model", core::Json(metadata.model));
  message["provider"] = text_or("provider", core::Json(metadata.provider));
  message["role"] = "user";
  message["sender_id"] =
      text_or("sender_id", metadata.sender_id ? core::Json(*metadata.sender_id) : core::Json(nullptr));
  return core::dump_compact(message);
}

// 2xx, and a 409 that is a duplicate of `id`, give Stored. Any other 409 gives Refused. 401 gives
// WaitForToken. 408, 429 and 5xx give Retry. Everything else, for example 400, 403, 404 or a 3xx,
// gives Refused.
WritebackResult classify_writeback(int status, std::string_view body, const std::optional<std::string>& id) {
  if (status >= 200 && status <= 299) return WritebackResult::Stored;
  if (status == 409) {
    // PostgREST's unique violation of this id: the row is stored already.
    if (read_table_conflict(body, rest_table(kWritebackPath), id).duplicate) return WritebackResult::Stored;
    return WritebackResult::Refused;
  }
  if (status == 401) return WritebackResult::WaitForToken;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return WritebackResult::Retry;
  return WritebackResult::Refused;
}

// OrderedJson keeps insertion order, so the keys below are written in the same alphabetical order
// as question_message's. The reply is always role "assistant" with a null sender_id.
std::string writeback_message(const OutboxAiMetadata& metadata, std::string_view reply_id,
                              std::string_view reply_text) {
  core::OrderedJson message = core::OrderedJson::object();
  message["chat_id"] = metadata.chat_id;
  message["content"] = core::OrderedJson{{"plaintext", std::string(reply_text)}};
  message["id"] = std::string(reply_id);
  message["model"] = metadata.model;
  message["provider"] = metadata.provider;
  message["role"] = "assistant";
  message["sender_id"] = nullptr;
  return core::dump_compact(message);
}

// An empty view for any status missing from the table, for example 306 or 599.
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

// 503 gives "503 Service Unavailable"; 599 gives "599 <unknown status code>".
std::string status_with_reason(int status) {
  auto phrase = http_reason_phrase(status);
  return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// A parse failure becomes an io error. If both formats read as empty, the result is an empty
// string, not an error. "openai" retries as "anthropic"; every other provider, "anthropic"
// included, retries as "openai".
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

namespace {

// Every write-back request uses the table limit, not the AI one. The token is sent both as the
// bearer and as "apikey", and "return=minimal" asks the data API for no row in the answer.
core::HttpRequest writeback_request(const WritebackSession& session, std::string method, std::string url,
                                    const DeliveryLimits& limits) {
  core::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = limits.connect;
  request.total_timeout = limits.table_request;
  request.headers.emplace_back("Content-Type", "application/json");
  request.headers.emplace_back("Authorization", "Bearer " + session.access_token);
  request.headers.emplace_back("apikey", session.access_token);
  request.headers.emplace_back("Prefer", "return=minimal");
  return request;
}

// The answer of one request as the step's result; the error texts carry the
// step's label and the status, never a body.
WritebackAnswer answer_of(std::string_view label, const std::expected<core::HttpResponse, core::HttpError>& answer,
                          const std::optional<std::string>& id = std::nullopt) {
  // Any exchange without a complete answer is Retry, however far it got before failing.
  if (!answer) {
    return {WritebackResult::Retry, VdkOutboxError::io(fmt::format("{}: {}", label, answer.error().message))};
  }
  const WritebackResult result = classify_writeback(answer->status(), answer->body, id);
  // A stored answer is a value-initialised WritebackAnswer: its result and error are whatever the
  // type's defaults are.
  if (result == WritebackResult::Stored) return {};
  std::string text = fmt::format("{} returned {}", label, status_with_reason(answer->status()));
  // Duplicates have already returned as Stored, so a 409 here is a refusal, and its reason (a code
  // or constraint name, no key values) is added when the body gives one.
  if (answer->status() == 409) {
    if (auto reason = read_table_conflict(answer->body, rest_table(kWritebackPath), id).reason) {
      text += ": " + *reason;
    }
  }
  return {result, VdkOutboxError::io(std::move(text))};
}

}  // namespace

core::Task<WritebackAnswer> AiResponseWriteback::store_message(const WritebackSession& session, std::string_view label,
                                                               const std::string& body) {
  core::HttpRequest request =
      writeback_request(session, "POST", join_url(session.supabase_url, kWritebackPath), limits_);
  request.body = body;
  // The label and the id are copied into the frame before the suspension, so the later answer_of
  // call uses them without the caller's string_view having to stay valid.
  const std::string step(label);
  const std::optional<std::string> id = payload_id(body);
  auto answer = co_await client_->send(std::move(request));
  co_return answer_of(step, answer, id);
}

core::Task<WritebackAnswer> AiResponseWriteback::delete_message(const WritebackSession& session,
                                                                const std::string& id) {
  // The id goes into the URL: only a plain uuid text does.
  if (!is_plain_uuid(id)) {
    // Refused before any request: a text with '&', spaces or any other non-hex character never
    // reaches the query string.
    co_return WritebackAnswer{WritebackResult::Refused,
                              VdkOutboxError::invalid_argument(fmt::format("{}: not a uuid", kReplacedStep))};
  }
  core::HttpRequest request =
      writeback_request(session, "DELETE", join_url(session.supabase_url, kWritebackPath) + "?id=eq." + id, limits_);
  auto answer = co_await client_->send(std::move(request));
  co_return answer_of(kReplacedStep, answer);
}

}  // namespace heathstall::outbox
