// The AI reply write-back: after an "ai" row was delivered, its reply is kept
// in the outbox database (store's outbox_replies) and written to the chat its
// metadata names, under the token of the person who asked: first the
// question (when the metadata carries it), then the reply, then the delete of
// the reply it replaces (when it names one). The drain (outbox/drain) takes
// the steps and records how far it got; this unit makes the requests and
// says how each ended.
//
// Threading: AiResponseWriteback is immutable and shared; its requests may run
// in several drains at once. It is handed the URL and the token of each
// request (read by the drain from the session context) and holds no lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http_client.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "outbox/error.hpp"
#include "outbox/state.hpp"
#include "outbox/transport.hpp"

namespace heathstall::outbox {

// The metadata stored with a queued AI request.
struct OutboxAiMetadata {
  std::string chat_id;
  std::string provider;
  std::string model;
  std::optional<std::string> sender_id;
  std::optional<bool> is_team_chat;
  std::string account_id;
  // The question's row as the page would store it (an object), written before
  // the reply; absent when the request carries none.
  std::optional<core::Json> question;
  // The id of the reply that this one replaces (a regenerate), deleted once
  // this one is stored.
  std::optional<std::string> replaces;
};

// One JSON object (white space around it allowed) with the required fields of
// the right types and no key given twice; unknown keys are ignored; `question`
// an object and `replaces` a text when present and not null. Anything else is
// absent.
std::optional<OutboxAiMetadata> read_ai_metadata(std::string_view text);

// Where and as whom one write-back request goes. The drain reads both from
// the session context once it has checked that the token's user is the
// reply's person, so the request carries exactly the token it checked.
struct WritebackSession {
  std::string supabase_url;
  std::string access_token;
};

// How one write-back request ended.
enum class WritebackResult {
  Stored,        // 2xx; for a message, also a 409 unique violation of its own id: it is in already
  Retry,         // the service not reached, or 5xx, 408, 429: again after a back-off
  WaitForToken,  // 401: again under the next access token
  Refused,       // any other answer: refused for good
};

struct WritebackAnswer {
  WritebackResult result = WritebackResult::Stored;
  std::optional<VdkOutboxError> error;  // every result but Stored: what went wrong (no content, no ids)
};

class AiWriteback {
 public:
  virtual ~AiWriteback() = default;
  // POSTs one message row (compact JSON) to desktop_messages. `label` names
  // the step in the error text. The arguments must stay alive until the
  // returned task completes.
  virtual core::Task<WritebackAnswer> store_message(const WritebackSession& session, std::string_view label,
                                                    const std::string& body) = 0;
  // DELETEs the message with the id, which must be a plain uuid text
  // (is_plain_uuid; anything else is Refused without a request).
  virtual core::Task<WritebackAnswer> delete_message(const WritebackSession& session, const std::string& id) = 0;
};

inline constexpr std::string_view kWritebackPath = "/rest/v1/desktop_messages";
inline constexpr std::string_view kQuestionStep = "question write-back";
inline constexpr std::string_view kReplyStep = "response write-back";
inline constexpr std::string_view kReplacedStep = "replaced reply delete";

class AiResponseWriteback final : public AiWriteback {
 public:
  // Each request with the connect limit and the table request's limit of `limits`.
  AiResponseWriteback(std::shared_ptr<core::HttpClient> client, DeliveryLimits limits = {})
      : client_(std::move(client)), limits_(limits) {}
  core::Task<WritebackAnswer> store_message(const WritebackSession& session, std::string_view label,
                                            const std::string& body) override;
  core::Task<WritebackAnswer> delete_message(const WritebackSession& session, const std::string& id) override;

 private:
  std::shared_ptr<core::HttpClient> client_;
  DeliveryLimits limits_;
};

// How a write-back answer's status (and, for a 409, its body) ends the step
// of the message with the id `id` (the posted row's): a unique violation of
// that id is Stored (read_table_conflict), of any other key Refused.
WritebackResult classify_writeback(int status, std::string_view body, const std::optional<std::string>& id);

// A uuid in its plain text form: 8-4-4-4-12 hexadecimal digits.
bool is_plain_uuid(std::string_view text);

// The id of the reply stored for the outbox row: a uuid made from the row id
// (SHA-256), so that every write-back of one row stores under the same id.
std::string reply_message_id(std::string_view row_id);

// The question's row as the write-back posts it (compact JSON, keys in byte
// order): the question's `id`, `content`, `sender_id`, `provider` and `model`,
// its `chat_id` (the metadata's when it has none) and the role "user"; nothing
// else (no time stamp: the service's own). Absent without a question, or when
// it has no text id or no object content.
std::optional<std::string> question_message(const OutboxAiMetadata& metadata);

// The reply's row as the write-back posts it (compact JSON): {chat_id,
// content {plaintext}, id, model, provider, role "assistant", sender_id null}.
std::string writeback_message(const OutboxAiMetadata& metadata, std::string_view reply_id, std::string_view reply_text);

// "{code} {reason phrase}", or "{code} <unknown status code>".
// The standard reason phrase of an HTTP status ("Not Found"); empty when it has none.
std::string_view http_reason_phrase(int status);
std::string status_with_reason(int status);

// The reply text of a 2xx AI answer for the row's provider: parse_ai_reply in
// the provider's format (its error as Io). The AI proxy path is the Anthropic
// one for every row, so an answer that reads as empty in the provider's format
// but carries text in the other format gives that text.
OutboxResult<std::string> ai_reply_text(std::string_view provider, std::string_view body);

}  // namespace heathstall::outbox
