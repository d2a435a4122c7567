// The outbox commands' arguments, read from any JSON the page could send.
#include "core/json.hpp"
#include "fuzz_input.hpp"
#include "outbox/commands.hpp"
#include "outbox/connection_commands.hpp"
#include "outbox/writeback.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace heathstall;
  auto value = core::parse(fuzz::as_text(data, size));
  if (!value) return 0;
  (void)outbox::parse_enqueue_args(*value);
  (void)outbox::parse_list_args(*value);
  (void)outbox::parse_status_args(*value);
  (void)outbox::parse_cancel_args(*value);
  (void)outbox::parse_retry_terminal_args(*value);
  (void)outbox::parse_im_cursor_args(*value);
  (void)outbox::parse_im_fetch_range_args(*value);
  if (auto enqueue = outbox::parse_enqueue_args(*value)) (void)outbox::payload_bytes(enqueue->payload);
  if (auto kept = outbox::parse_keep_reply_args(*value)) {
    // The command's own reading of its metadata, as the write-back reads it.
    if (auto metadata = outbox::read_ai_metadata(core::dump_compact(kept->metadata))) {
      (void)outbox::question_message(*metadata);
    }
    (void)outbox::is_plain_uuid(kept->reply_id);
  }
  return 0;
}
