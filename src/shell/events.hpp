// The event bus: named events with a JSON payload to the program's pages.
//
// Threading: every function may be called from any thread; delivery to each
// page keeps the order of the calls.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_emitter.hpp"
#include "core/json.hpp"

namespace heathstall::shell {

class PageSink;

class EventBus final : public core::EventEmitter {
 public:
  // Sends to every registered page. Fails (nothing sent) for an invalid name.
  std::expected<void, std::string> emit(std::string_view event, const core::Json& payload) override;
  // Sends to the pages of the window `label` only.
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event, const core::Json& payload);

  void add_page(std::string label, std::weak_ptr<PageSink> sink);

 private:
  struct Page {
    std::string label;
    std::weak_ptr<PageSink> sink;
  };
  std::vector<std::shared_ptr<PageSink>> targets(const std::string_view* label);

  std::mutex mu_;
  std::vector<Page> pages_;
};

// "invalid event name `{name}`: only letters, digits, '-', '/', ':' and '_' are allowed"
std::string invalid_event_name(std::string_view name);

}  // namespace heathstall::shell
