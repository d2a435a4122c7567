#include "lib/webview_reset.hpp"

#include <cstdio>
#include <string>
#include <system_error>

#include "core/text.hpp"
#include "platform/known_folders.hpp"

namespace heathstall::lib {
namespace {

// The marker's content; the empty text when it cannot be read or is not UTF-8.
// Read with the C library: a stream would throw on some read errors (a folder
// in the marker's place).
std::string read_marker(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string bytes;
  char buf[256];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) bytes.append(buf, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed || core::utf8_lossy(bytes) != bytes) return {};
  return bytes;
}

// Replaces the marker's content; a failure is ignored.
void write_marker(const std::filesystem::path& path, std::string_view version) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(version.data(), 1, version.size(), file);
  std::fclose(file);
}

}  // namespace

void reset_webview_data_on_upgrade(const std::filesystem::path& app_dir, std::string_view version) {
  const std::filesystem::path marker = app_dir / kWebviewVersionMarker;
  const std::string stored = read_marker(marker);
  if (core::trim_white_space(stored) == version) return;

  std::error_code ec;
  const std::filesystem::path data = app_dir / kWebviewDataFolder;
  if (std::filesystem::symlink_status(data, ec).type() != std::filesystem::file_type::not_found && !ec) {
    std::filesystem::remove_all(data, ec);  // a failure, also part-way, is ignored
  }
  ec.clear();
  std::filesystem::create_directories(app_dir, ec);
  write_marker(marker, version);
}

void reset_webview_data_on_upgrade(const shell::AppContext& context) {
  auto local = platform::known_folders().local_app_data();
  if (!local) return;
  reset_webview_data_on_upgrade(*local / context.identifier, context.package.version);
}

}  // namespace heathstall::lib
