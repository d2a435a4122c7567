/*
 * Adapts the outbox's emitter interface to the shell's event bus; a send the bus refuses is logged
 * and not returned.
 */
#include "lib/emitter.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace heathstall::lib {

void AppEventEmitter::emit(std::string_view event, core::Json payload) {
  auto sent = bus_->emit(event, payload);
  if (sent) return;
  core::log::plain(core::log::Level::Warn, fmt::format("[outbox] emit {} failed: {}", event, sent.error()));
}

// The outbox gets a shared emitter, but the bus is held by reference.
std::shared_ptr<outbox::OutboxEmitter> emit_app_event(core::EventEmitter& bus) {
  return std::make_shared<AppEventEmitter>(bus);
}

}  // namespace heathstall::lib
