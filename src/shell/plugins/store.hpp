// The JSON key-value store facility: named stores the page opens, each kept
// as one JSON object file in the application's folder under the roaming
// application-data folder ("<roaming>/uk.heathstall.desktop/<name>").
//
// Commands of the "store" group and the arguments the page sends:
//   load      {path, options?: {defaults?: object}} -> rid (the same rid for a path already open)
//   get_store {path}                 -> rid, or null when the path is not open
//   get       {rid, key}             -> [value, exists]
//   set       {rid, key, value}      -> null
//   delete    {rid, key}             -> whether the key was there
//   has       {rid, key}             -> bool
//   keys / values / entries {rid}    -> [key...] / [value...] / [[key, value]...]
//   length    {rid}                  -> number of entries
//   clear     {rid}                  -> null (no entries)
//   reset     {rid}                  -> null (back to the defaults given to load)
//   reload    {rid}                  -> null (the file's content again)
//   save      {rid}                  -> null (written atomically)
// A store path is a plain file name: one with a path separator, "." or "..",
// or an absolute path is refused, so the page can never reach outside the
// folder.
//
// Threading: StoreSet is not thread-safe; the facility runs it on a serial
// queue of the runtime's blocking pool, so commands run one after another in
// arrival order.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/serial_queue.hpp"
#include "shell/facility.hpp"

namespace heathstall::shell {

// Runs `handler->call(command, args)` on `queue` and answers the call with its
// value or its error text. For the facilities whose work blocks (file I/O,
// key derivation), so that the GTK thread never waits.
template <class Handler>
void answer_in_order(core::SerialQueue& queue, std::shared_ptr<Handler> handler, Call call) {
  queue.post([handler = std::move(handler), call = std::move(call)] {
    auto result = handler->call(call.group_command(), call.args);
    if (result) {
      call.responder->resolve(*result);
    } else {
      call.responder->reject(result.error());
    }
  });
}

// Where a file write can be made to fail on purpose (tests of a crash between
// writing the temporary file and renaming it over the old one).
enum class WriteStage { TempWritten };
using WriteFaultHook = std::function<std::expected<void, std::string>(WriteStage stage)>;

// Writes `bytes` to a temporary file in the target's folder, flushes it to
// disk, and renames it over `target`, so readers see either the old file or
// the new one, never a torn one. `mode` is the new file's permission bits.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       unsigned mode = 0600, const WriteFaultHook& fault = {});

// "<roaming application data>/uk.heathstall.desktop", or an error when the
// roaming folder cannot be resolved.
std::expected<std::filesystem::path, std::string> roaming_app_folder();

// The file of a store name inside `folder`; refuses anything but a plain name.
std::expected<std::filesystem::path, std::string> store_file_path(const std::filesystem::path& folder,
                                                                  std::string_view name);

struct StoreOptions {
  // The folder of the store files; by default roaming_app_folder().
  std::optional<std::filesystem::path> folder;
  WriteFaultHook write_fault;  // tests only
};

// The open stores of one process. Each call takes the command's argument
// object and gives the JSON answer or an error text.
class StoreSet {
 public:
  explicit StoreSet(StoreOptions options = {});
  std::expected<core::Json, std::string> call(std::string_view command, const core::Json& args);

 private:
  struct Store {
    std::filesystem::path file;
    core::OrderedJson data = core::OrderedJson::object();
    core::OrderedJson defaults = core::OrderedJson::object();
  };
  std::expected<std::filesystem::path, std::string> resolve(const core::Json& args) const;
  std::expected<Store*, std::string> find(const core::Json& args);
  std::expected<core::Json, std::string> load(const core::Json& args);

  StoreOptions options_;
  std::map<std::uint64_t, Store> stores_;
  std::uint64_t next_rid_ = 1;
};

class StoreFacility final : public Facility {
 public:
  explicit StoreFacility(core::Runtime& runtime, StoreOptions options = {});
  std::string_view name() const override { return "store"; }
  std::vector<std::string> groups() const override { return {"store"}; }
  void handle(App& app, Call call) override;

 private:
  std::shared_ptr<StoreSet> stores_;
  core::SerialQueue queue_;  // last: finished before the stores go
};

}  // namespace heathstall::shell
