#include "lib/webview_reset.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "core/text.hpp"
#include "platform/known_folders.hpp"

namespace heathstall::lib {
namespace {

// The marker's content; the empty text when it cannot be read or is not UTF-8.
std::string read_marker(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  if (core::utf8_lossy(bytes) != bytes) return {};
  return bytes;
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
  std::ofstream out(marker, std::ios::binary | std::ios::trunc);
  if (out) out.write(version.data(), static_cast<std::streamsize>(version.size()));
}

void reset_webview_data_on_upgrade(const shell::AppContext& context) {
  auto local = platform::known_folders().local_app_data();
  if (!local) return;
  reset_webview_data_on_upgrade(*local / context.identifier, context.package.version);
}

}  // namespace heathstall::lib
