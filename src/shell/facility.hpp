// A facility of the shell: a named platform service that answers the
// "plugin:{group}|{command}" calls of its command groups.
//
// A facility takes the whole call: `call.group_command()` is the command
// within its group, `call.command` the full name (for error texts).
//
// Threading: `handle` runs on the GTK main thread and must not block; it may
// answer later from any thread through the responder.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "shell/call.hpp"

namespace heathstall::shell {

class App;

class Facility {
 public:
  virtual ~Facility() = default;
  virtual std::string_view name() const = 0;
  // The command groups this facility answers.
  virtual std::vector<std::string> groups() const = 0;
  virtual void handle(App& app, Call call) = 0;
};

// A facility whose behaviour is not built yet: it takes its groups and refuses
// every command with "{name} facility is not available yet".
class UnavailableFacility : public Facility {
 public:
  UnavailableFacility(std::string name, std::vector<std::string> groups)
      : name_(std::move(name)), groups_(std::move(groups)) {}
  std::string_view name() const override { return name_; }
  std::vector<std::string> groups() const override { return groups_; }
  void handle(App& app, Call call) override;

 private:
  std::string name_;
  std::vector<std::string> groups_;
};

std::string facility_not_available(std::string_view name);

}  // namespace heathstall::shell
