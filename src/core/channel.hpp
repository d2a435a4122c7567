// A per-call streaming channel from the native side to the page: the page
// creates it for one command call and receives every message in order.
//
// Threading: `send` may be called from any thread; messages keep the order of
// the calls.
#pragma once

#include <memory>

#include "core/json.hpp"

namespace heathstall::core {

class Channel {
 public:
  virtual ~Channel() = default;
  // Returns false when the page side is gone (the message is dropped).
  virtual bool send(const Json& message) = 0;
};

using ChannelPtr = std::shared_ptr<Channel>;

}  // namespace heathstall::core
