/*
 * Keeps the page's key-value stores: each open store is a JSON object held in memory under a
 * resource id and backed by one file in a single folder. StoreSet::call dispatches every command.
 * load and get_store turn a `path` argument into a file through resolve and store_file_path, and
 * every other command first finds its store by `rid`. Changes stay in memory until `save` writes
 * the whole object through write_file_atomically, and `reload` replaces memory with the file.
 * StoreFacility passes each call to answer_in_order on its serial queue, so the unsynchronised
 * StoreSet sees one command at a time.
 */
#include "shell/plugins/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

#include "core/text.hpp"
#include "core/try.hpp"
#include "identity.hpp"
#include "platform/known_folders.hpp"
#include "shell/main_thread.hpp"

namespace heathstall::shell {
namespace {

// The store folder's name under the roaming data folder is the application identifier itself.
constexpr std::string_view kAppFolder = identity::kIdentifier;

// Reads errno, so it must be called right after the failing call and before anything else can
// change errno; ("cannot write", "/a/b") gives "cannot write /a/b: " followed by the system's
// message.
std::string errno_text(std::string_view what, const std::filesystem::path& p) {
  return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

// write may accept fewer bytes than asked, so each accepted count is dropped from the front and
// the rest is written again. A call interrupted by a signal (EINTR) is retried. Empty input
// succeeds without any call.
std::expected<void, std::string> write_all(int fd, std::string_view bytes, const std::filesystem::path& p) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("cannot write", p));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The key must be a JSON string; a missing key or a number is refused rather than converted.
std::expected<std::string, std::string> key_arg(const core::Json& args) {
  auto k = args.find("key");
  if (k == args.end() || !k->is_string()) return std::unexpected("invalid args `key`: expected a string");
  return k->get<std::string>();
}

}  // namespace

// ---- files

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                       unsigned mode, const WriteFaultHook& fault) {
  // A bare file name has an empty parent path, so the current directory is used. The temporary
  // file must sit in the target's own folder for the final rename to replace the target in one
  // step.
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected("cannot create " + folder.string() + ": " + ec.message());

  // mkstemp overwrites the six X's in place, which is why the template is a mutable std::string;
  // target /d/s.json gives /d/.s.json.tmp-XXXXXX, a hidden name.
  std::string tmpl = (folder / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(errno_text("cannot create a temporary file in", folder));
  const std::filesystem::path temp(tmpl);
  // Every failure after mkstemp goes through here, so the descriptor is closed and the partial
  // temporary file removed, leaving the old target as it was.
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::move(why));
  };
  // mkstemp creates the file as 0600; the requested mode is set before any data is written.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno_text("cannot set the mode of", temp));
  if (auto w = write_all(fd, bytes, temp); !w) return fail(w.error());
  // The data is flushed before the rename, so the target name never points at content that is not
  // yet on disk.
  if (::fsync(fd) != 0) return fail(errno_text("cannot flush", temp));
  if (fault) {
    // The hook runs after the data is flushed but before close and rename, so a failure injected
    // here leaves the old target in place, as a crash at that moment would.
    if (auto f = fault(WriteStage::TempWritten); !f) return fail(f.error());
  }
  // Close is handled apart from `fail` because `fail` would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(errno_text("cannot close", temp));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // The message is built before unlink so that errno still holds the rename's error.
    const std::string why = errno_text("cannot replace", target);
    ::unlink(temp.c_str());
    return std::unexpected(why);
  }
  // Make the rename itself durable.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened or synced is not an error: the target has already been replaced
  // by then.
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// Fails with the resolver's error behind a fixed prefix when the roaming folder is unknown;
// otherwise appends the application folder name.
std::expected<std::filesystem::path, std::string> roaming_app_folder() {
  HS_TRY(roaming, platform::known_folders().roaming_app_data(),
         core::prefix_error("the application's data folder cannot be resolved: "));
  return *roaming / kAppFolder;
}

std::expected<std::filesystem::path, std::string> store_file_path(const std::filesystem::path& folder,
                                                                  std::string_view name) {
  // Only a single path component passes: "a.json" is accepted, while "", ".", "..", "sub/a.json",
  // "..\\a.json" and names with an embedded NUL are refused. An absolute path contains a slash, so
  // it is refused too.
  const bool plain = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
                     name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
  if (!plain) {
    return std::unexpected("store path `" + core::utf8_lossy(name) +
                           "` is not allowed: give a file name inside the application's data folder");
  }
  // With a plain name, the result is always a direct child of `folder`.
  return folder / std::string(name);
}

// ---- StoreSet

StoreSet::StoreSet(StoreOptions options) : options_(std::move(options)) {}

// A configured folder takes precedence, so the roaming folder is resolved only when no folder is
// configured; both load and get_store use this, so they agree on a path's file.
std::expected<std::filesystem::path, std::string> StoreSet::resolve(const core::Json& args) const {
  auto p = args.find("path");
  if (p == args.end() || !p->is_string()) return std::unexpected("invalid args `path`: expected a string");
  std::filesystem::path folder;
  if (options_.folder) {
    folder = *options_.folder;
  } else {
    HS_TRY(f, roaming_app_folder());
    folder = *f;
  }
  return store_file_path(folder, p->get<std::string>());
}

std::expected<StoreSet::Store*, std::string> StoreSet::find(const core::Json& args) {
  auto r = args.find("rid");
  // The id must be an unsigned JSON number; negative, fractional or string ids are refused.
  if (r == args.end() || !r->is_number_unsigned()) return std::unexpected("invalid args `rid`: expected a number");
  auto it = stores_.find(r->get<std::uint64_t>());
  if (it == stores_.end())
    return std::unexpected("store not found: resource id " + std::to_string(r->get<std::uint64_t>()));
  return &it->second;
}

namespace {

// The file's object; a missing file is an empty store.
std::expected<core::OrderedJson, std::string> read_store_file(const std::filesystem::path& file) {
  std::error_code ec;
  // An error while checking existence is absorbed by `ec` and handled like a missing file, giving
  // an empty object.
  if (!std::filesystem::exists(file, ec)) return core::OrderedJson::object();
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + file.filename().string());
  std::stringstream text;
  text << in.rdbuf();
  // The third argument turns off exceptions, so malformed text yields a discarded value that is
  // reported instead of thrown.
  auto parsed = core::OrderedJson::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return std::unexpected("store file " + file.filename().string() + " does not hold a JSON object");
  }
  return parsed;
}

}  // namespace

std::expected<core::Json, std::string> StoreSet::load(const core::Json& args) {
  HS_TRY(file, resolve(args));
  // Loading a path that is already open returns its existing rid; the file is not read again and
  // new defaults are ignored.
  for (const auto& [rid, store] : stores_) {
    if (store.file == *file) return core::Json(rid);
  }
  Store store;
  store.file = *file;
  if (auto o = args.find("options"); o != args.end() && o->is_object()) {
    if (auto d = o->find("defaults"); d != o->end()) {
      if (!d->is_object()) return std::unexpected("invalid args `options.defaults`: expected an object");
      // The defaults arrive as core::Json and are carried into core::OrderedJson through their
      // text.
      store.defaults = core::OrderedJson::parse(d->dump());
    }
  }
  HS_TRY(data, read_store_file(*file));
  store.data = store.defaults;
  // File entries override defaults key by key: defaults {a:1,b:2} and file {b:3} give {a:1,b:3}.
  for (auto& [k, v] : data->items()) store.data[k] = v;
  // Ids start at 1 and only grow, so an id is never handed out twice by one StoreSet.
  const std::uint64_t rid = next_rid_++;
  // The store is registered only after its file was read, so an unreadable or non-object file
  // leaves nothing open.
  stores_.emplace(rid, std::move(store));
  return core::Json(rid);
}

std::expected<core::Json, std::string> StoreSet::call(std::string_view command, const core::Json& args) {
  if (command == "load") return load(args);
  // get_store only looks up an open store; it never reads the file and answers null when the path
  // has not been loaded.
  if (command == "get_store") {
    HS_TRY(file, resolve(args));
    for (const auto& [rid, store] : stores_) {
      if (store.file == *file) return core::Json(rid);
    }
    return core::Json(nullptr);
  }

  HS_TRY(found, find(args));
  Store& s = **found;
  // Store values are core::OrderedJson, while answers are core::Json, so values are converted
  // through their text.
  auto to_json = [](const core::OrderedJson& v) { return core::Json::parse(v.dump()); };

  if (command == "get" || command == "has" || command == "set" || command == "delete") {
    HS_TRY(key, key_arg(args));
    auto it = s.data.find(*key);
    const bool exists = it != s.data.end();
    // The pair separates a stored null from a missing key: [null, true] versus [null, false].
    if (command == "get") return core::Json::array({exists ? to_json(*it) : core::Json(nullptr), exists});
    if (command == "has") return core::Json(exists);
    if (command == "delete") {
      if (exists) s.data.erase(it);
      return core::Json(exists);
    }
    // Of the four key commands, only `set` reaches this point.
    auto value = args.find("value");
    if (value == args.end()) return std::unexpected("invalid args `value`: expected a value");
    s.data[*key] = core::OrderedJson::parse(value->dump());
    return core::Json(nullptr);
  }
  if (command == "keys" || command == "values" || command == "entries") {
    core::Json out = core::Json::array();
    for (auto& [k, v] : s.data.items()) {
      if (command == "keys") {
        out.push_back(k);
      } else if (command == "values") {
        out.push_back(to_json(v));
      } else {
        out.push_back(core::Json::array({k, to_json(v)}));
      }
    }
    return out;
  }
  if (command == "length") return core::Json(s.data.size());
  if (command == "clear") {
    // `clear` empties the data but keeps the defaults, so a later `reset` still restores them.
    s.data = core::OrderedJson::object();
    return core::Json(nullptr);
  }
  if (command == "reset") {
    s.data = s.defaults;
    return core::Json(nullptr);
  }
  if (command == "reload") {
    // Unlike load, reload takes the file alone without merging the defaults, and a missing file
    // gives an empty store.
    HS_TRY(data, read_store_file(s.file));
    s.data = std::move(*data);
    return core::Json(nullptr);
  }
  if (command == "save") {
    // Writes the data with two-space indentation and mode 0600. A failed write leaves memory
    // unchanged.
    HS_CHECK(write_file_atomically(s.file, s.data.dump(2), 0600, options_.write_fault));
    return core::Json(nullptr);
  }
  return std::unexpected("plugin:store|" + core::excerpt(command) + " is not supported");
}

// ---- StoreFacility

StoreFacility::StoreFacility(core::Runtime& runtime, StoreOptions options)
    : stores_(std::make_shared<StoreSet>(std::move(options))), queue_(runtime.blocking_pool()) {}

// Only enqueues the call; the shared StoreSet pointer is copied into the queued task, which keeps
// the StoreSet alive until that task has run.
void StoreFacility::handle(App& /*app*/, Call call) {
  HS_ASSERT_MAIN_THREAD();
  answer_in_order(queue_, stores_, std::move(call));
}

}  // namespace heathstall::shell
