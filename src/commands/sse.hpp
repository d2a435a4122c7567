// The server-sent-event reader of the streaming chat command: splits the body
// into blocks at each pair of line feeds and maps the "data: " lines of a
// block to stream events (Anthropic events, OpenAI chunks, "[DONE]").
//
// The bytes kept for an incomplete block are bounded.
//
// Threading: pure; one reader per stream, used by one thread at a time (the
// stream's callbacks).
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace heathstall::commands {

struct StreamEvent {
  enum class Type { Delta, MessageStart, MessageStop, Error, Warning };
  Type type = Type::Delta;
  std::string text;   // Delta, Warning
  std::string model;  // MessageStart
  std::string code;   // Error
  std::string message;
  std::optional<std::string> request_id;

  static StreamEvent delta(std::string text);
  static StreamEvent message_start(std::string model);
  static StreamEvent message_stop();
  static StreamEvent error(std::string code, std::string message, std::optional<std::string> request_id);
  static StreamEvent warning(std::string text);

  // {"type": ..., fields in declared order}
  core::OrderedJson to_ordered_json() const;
  // The compact JSON text handed to the channel (members in declared order).
  std::string to_json_text() const;

  friend bool operator==(const StreamEvent&, const StreamEvent&) = default;
};

// A block (the bytes before a pair of line feeds) may hold at most this many bytes.
inline constexpr std::size_t kMaxSseBlockBytes = 1024 * 1024;

struct SseOverflow {
  std::size_t limit = 0;
};

class SseReader {
 public:
  // `request_id` goes into the "error" events of the stream.
  explicit SseReader(std::optional<std::string> request_id = std::nullopt,
                     std::size_t max_block_bytes = kMaxSseBlockBytes);

  // Appends `bytes` and maps every complete block, appending its events to
  // `out` in order. Fails when a block grows beyond the limit; the reader is
  // then spent.
  std::expected<void, SseOverflow> feed(std::string_view bytes, std::vector<StreamEvent>& out);

  // Bytes received and not yet used (an incomplete last block).
  std::size_t pending_bytes() const { return buffer_.size(); }

 private:
  void handle_block(std::string_view block, std::vector<StreamEvent>& out);
  bool pending_within_bound() const;

  std::optional<std::string> request_id_;
  std::size_t max_block_bytes_;
  std::string buffer_;   // the start of a block whose closing pair has not arrived
  std::string scratch_;  // lossy decoding of a block with invalid UTF-8
  bool spent_ = false;
};

// Maps one block's text (already valid UTF-8) to events; exposed for tests.
void map_sse_block(std::string_view block, const std::optional<std::string>& request_id, std::vector<StreamEvent>& out);

// Maps the data of one "data: " line.
void map_sse_data(std::string_view data, const std::optional<std::string>& request_id, std::vector<StreamEvent>& out);

}  // namespace heathstall::commands
