// The outbox's way to the pages: events go through the shell's event bus to
// every web view of the application.
//
// Threading: `emit` may be called from any thread or task; it holds no lock of
// its own (the bus keeps the order of the calls per page).
#pragma once

#include <memory>
#include <string_view>

#include "core/event_emitter.hpp"
#include "core/json.hpp"
#include "outbox/state.hpp"

namespace heathstall::lib {

class AppEventEmitter final : public outbox::OutboxEmitter {
 public:
  // `bus` must outlive the emitter (the application's bus lives as long as
  // the process's shell).
  explicit AppEventEmitter(core::EventEmitter& bus) : bus_(&bus) {}

  // Sends the event; a refusal of the bus is logged as
  // "[outbox] emit {event} failed: {error}" and otherwise dropped.
  void emit(std::string_view event, core::Json payload) override;

 private:
  core::EventEmitter* bus_;
};

// The shell's implementation of the outbox emitter, over the application's
// event bus.
std::shared_ptr<outbox::OutboxEmitter> emit_app_event(core::EventEmitter& bus);

}  // namespace heathstall::lib
