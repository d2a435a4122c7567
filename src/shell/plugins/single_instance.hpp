// The single-instance facility: the first launch registers the application id
// on the session bus (GApplication); a later launch hands its arguments and
// working directory to that instance and ends.
//
// Threading: main thread; the callback runs there, from the main loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "shell/facility.hpp"

typedef struct _GApplication GApplication;

namespace heathstall::shell {

// Called on the running instance for a later launch: its arguments (the
// program path first) and working directory.
using SecondInstanceCallback =
    std::function<void(App& app, const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstanceFacility final : public Facility {
 public:
  explicit SingleInstanceFacility(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstanceFacility() override;
  std::string_view name() const override { return "single-instance"; }
  std::vector<std::string> groups() const override { return {"single-instance"}; }
  // The facility has no commands of its own.
  void handle(App& app, Call call) override;

  const SecondInstanceCallback& callback() const { return callback_; }

  // Registers the application id of `app`'s context on the session bus.
  // Returns the exit status when this launch is a later one whose arguments
  // went to the running instance (the caller ends the process with it), and
  // nothing when this launch is the running instance from now on. Without a
  // session bus every launch runs as its own instance (logged once).
  std::optional<int> claim(App& app, const std::vector<std::string>& args);

 private:
  static int on_command_line(GApplication*, void* command_line, void* self);

  SecondInstanceCallback callback_;
  App* app_ = nullptr;
  GApplication* application_ = nullptr;
};

}  // namespace heathstall::shell
