/*
 * Registers pages by window label and sends validated events to them. Each page is held weakly, so
 * the bus never keeps a page alive. targets copies the live sinks under the mutex and sending
 * happens after it is released, so a sink can call back into the bus without deadlock.
 */
#include "shell/events.hpp"

#include <utility>

#include "shell/bridge.hpp"

namespace heathstall::shell {

std::string invalid_event_name(std::string_view name) {
  return "invalid event name `" + std::string(name) + "`: only letters, digits, '-', '/', ':' and '_' are allowed";
}

void EventBus::add_page(std::string label, std::weak_ptr<PageSink> sink) {
  std::lock_guard lock(mu_);
  // Pruning dead entries here keeps the list from growing as pages come and go.
  std::erase_if(pages_, [](const Page& p) { return p.sink.expired(); });
  pages_.push_back(Page{std::move(label), std::move(sink)});
}

std::vector<std::shared_ptr<PageSink>> EventBus::targets(const std::string_view* label) {
  std::vector<std::shared_ptr<PageSink>> out;
  std::lock_guard lock(mu_);
  for (const auto& p : pages_) {
    if (label != nullptr && p.label != *label) continue;
    // A page destroyed since registration is skipped; it is only removed on the next add_page.
    if (auto s = p.sink.lock()) out.push_back(std::move(s));
  }
  return out;
}

std::expected<void, std::string> EventBus::emit(std::string_view event, const core::Json& payload) {
  if (!core::is_valid_event_name(event)) return std::unexpected(invalid_event_name(event));
  for (auto& sink : targets(nullptr)) sink->send_event(event, payload);
  return {};
}

std::expected<void, std::string> EventBus::emit_to(std::string_view label, std::string_view event,
                                                   const core::Json& payload) {
  if (!core::is_valid_event_name(event)) return std::unexpected(invalid_event_name(event));
  for (auto& sink : targets(&label)) sink->send_event(event, payload);
  return {};
}

}  // namespace heathstall::shell
