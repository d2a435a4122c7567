// One call of a program command from the page, as the bridge hands it to the
// command handler. No GTK here: the router and its tests use it without a
// display.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/channel.hpp"
#include "core/json.hpp"

namespace heathstall::shell {

// Answers one call exactly once; later answers are ignored. Thread-safe.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(const core::Json& value) = 0;
  virtual void reject(const core::Json& error) = 0;
  // Resolves with ready JSON text (one compact document), which reaches the
  // page as it stands: an answered record keeps its fields in declaration
  // order. Responders that can pass text on override this; the default reads
  // the text back into a value (whose object keys are then in byte order).
  virtual void resolve_json_text(std::string json_text) {
    auto value = core::parse(json_text);
    if (value) {
      resolve(*value);
    } else {
      reject(core::Json("the answer is not one JSON document: " + value.error()));
    }
  }
};

struct CommandCall {
  std::string name;
  core::Json args;  // the argument object (an empty object when none was given)
  std::shared_ptr<Responder> responder;
  // Turns a {"__channel": id} argument into a channel to the calling page;
  // nullptr when the value is not a channel reference.
  std::function<core::ChannelPtr(const core::Json& value)> open_channel;
};

// Returns true when the call was taken (it is then answered by the handler),
// false to leave it to the bridge, which rejects it with "Command {} not found".
using CommandHandler = std::function<bool(CommandCall call)>;

}  // namespace heathstall::shell
