// A per-call streaming channel from the native side to the page: the page
// creates it for one command call and receives every message in order.
//
// Threading: `send` may be called from any thread; messages keep the order of
// the calls.
#pragma once

#include <memory>
#include <string>

#include "core/json.hpp"

namespace heathstall::core {

class Channel {
 public:
  virtual ~Channel() = default;
  // Returns false when the page side is gone (the message is dropped).
  virtual bool send(const Json& message) = 0;
  // Sends a message already written as JSON text whose member order matters.
  // The default reads it back into a Json (byte-ordered keys); a channel that
  // writes text to the page should override it and pass the text unchanged.
  virtual bool send_text(const std::string& json_text) {
    auto message = parse(json_text);
    if (!message) return false;
    return send(*message);
  }
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace heathstall::core
