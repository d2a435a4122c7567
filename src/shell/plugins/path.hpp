// The path facility: tells the page where the application's data folder is,
// the folder of the store files and of the vault ("<roaming application
// data>/uk.heathstall.desktop"), so the page can name the vault file in it.
//
// Commands of the "path" group and the arguments the page sends:
//   resolve_directory {directory: 14} -> the folder's absolute path
// 14 is the application-data base directory (BaseDirectory.AppData of the
// shell's page interface); no other directory, and no `path` to join, is
// served. The group's other commands are not available.
//
// Threading: GTK main thread; the answer needs no I/O (the folder is neither
// read nor created).
#pragma once

#include "shell/facility.hpp"

namespace heathstall::shell {

inline constexpr int kAppDataDirectory = 14;

class PathFacility final : public Facility {
 public:
  std::string_view name() const override { return "path"; }
  std::vector<std::string> groups() const override { return {"path"}; }
  void handle(App& app, Call call) override;
};

}  // namespace heathstall::shell
