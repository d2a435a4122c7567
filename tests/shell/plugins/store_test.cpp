/*
 * Tests StoreSet, the key-value stores the page drives by command name. load opens a JSON file
 * inside one folder and answers a resource id, and every later command names that id. Changes stay
 * in memory until save writes the file, so a fresh StoreSet on the same folder sees only saved
 * data. Other tests cover path rules, a malformed file, and a save that fails partway, using the
 * write_fault hook in StoreOptions.
 */
#include "shell/plugins/store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace heathstall::shell {
namespace {

using core::Json;

class StoreTest : public ::testing::Test {
 protected:
  // Runs a command that must succeed. On failure it marks the test failed and returns a null Json,
  // so the caller can carry on.
  Json ok(StoreSet& s, std::string_view cmd, const Json& args) {
    auto r = s.call(cmd, args);
    EXPECT_TRUE(r) << cmd << ": " << (r ? "" : r.error());
    return r ? *r : Json();
  }
  std::uint64_t load(StoreSet& s, const std::string& name) {
    // load answers the resource id as an unsigned number.
    return ok(s, "load", {{"path", name}}).get<std::uint64_t>();
  }
  std::size_t files_in_folder() const {
    std::size_t n = 0;
    // Counts every entry in the store folder, so a stray temporary file would show up in the
    // count.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }
  test::TempDir dir_;
};

TEST_F(StoreTest, CommandsAnswerTheShapesThePageExpects) {
  StoreSet s({.folder = dir_.path(), .write_fault = {}});
  const auto rid = load(s, "zustand.json");
  // Loading the same path twice yields the same id, not a second store.
  EXPECT_EQ(load(s, "zustand.json"), rid) << "an open path keeps its resource id";
  EXPECT_EQ(ok(s, "get_store", {{"path", "zustand.json"}}), Json(rid));
  // get_store answers null for a path that was never loaded.
  EXPECT_EQ(ok(s, "get_store", {{"path", "other.json"}}), Json(nullptr));

  const Json entry = {{"state", {{"activeAccountId", "acc-1"}}}, {"version", 0}};
  ok(s, "set", {{"rid", rid}, {"key", "ui-store"}, {"value", entry}});
  ok(s, "set", {{"rid", rid}, {"key", "b"}, {"value", 2}});

  // keys, values and entries come back in insertion order, ui-store before b. The two delete rows
  // answer true and then false, because the second finds b gone, and length drops from 2 to 1.
  struct Case {
    const char* command;
    Json args;
    Json expected;
  } cases[] = {
      {"get", {{"rid", rid}, {"key", "ui-store"}}, Json::array({entry, true})},
      {"get", {{"rid", rid}, {"key", "missing"}}, Json::array({nullptr, false})},
      {"has", {{"rid", rid}, {"key", "b"}}, true},
      {"has", {{"rid", rid}, {"key", "missing"}}, false},
      {"keys", {{"rid", rid}}, Json::array({"ui-store", "b"})},
      {"values", {{"rid", rid}}, Json::array({entry, 2})},
      {"entries", {{"rid", rid}}, Json::array({Json::array({"ui-store", entry}), Json::array({"b", 2})})},
      {"length", {{"rid", rid}}, 2},
      {"delete", {{"rid", rid}, {"key", "b"}}, true},
      {"delete", {{"rid", rid}, {"key", "b"}}, false},
      {"length", {{"rid", rid}}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(s, c.command, c.args), c.expected) << c.command << " " << c.args.dump();

  // Saved, then read by a fresh process.
  ok(s, "save", {{"rid", rid}});
  // A second StoreSet on the same folder can only see what save wrote to the file.
  StoreSet again({.folder = dir_.path(), .write_fault = {}});
  const auto rid2 = load(again, "zustand.json");
  EXPECT_EQ(ok(again, "get", {{"rid", rid2}, {"key", "ui-store"}}), Json::array({entry, true}));

  // reload drops unsaved changes; clear and reset empty the store.
  ok(s, "set", {{"rid", rid}, {"key", "unsaved"}, {"value", 1}});
  // reload rereads the saved file, so the unsaved key disappears and only ui-store remains.
  ok(s, "reload", {{"rid", rid}});
  EXPECT_EQ(ok(s, "keys", {{"rid", rid}}), Json::array({"ui-store"}));
  ok(s, "clear", {{"rid", rid}});
  EXPECT_EQ(ok(s, "length", {{"rid", rid}}), Json(0));
}

TEST_F(StoreTest, ResetGoesBackToTheDefaultsOfLoad) {
  StoreSet s({.folder = dir_.path(), .write_fault = {}});
  // The defaults given in the load options fill the store, since no device-config.json exists yet.
  const auto rid = ok(s, "load", {{"path", "device-config.json"}, {"options", {{"defaults", {{"theme", "dark"}}}}}})
                       .get<std::uint64_t>();
  EXPECT_EQ(ok(s, "get", {{"rid", rid}, {"key", "theme"}}), Json::array({"dark", true}));
  ok(s, "set", {{"rid", rid}, {"key", "device_id"}, {"value", "d-1"}});
  // reset goes back to the defaults of load: theme stays and device_id is dropped.
  ok(s, "reset", {{"rid", rid}});
  EXPECT_EQ(ok(s, "keys", {{"rid", rid}}), Json::array({"theme"}));
}

TEST_F(StoreTest, PathsOutsideTheFolderAndBadArgumentsAreRefused) {
  StoreSet s({.folder = dir_.path(), .write_fault = {}});
  // Only a plain file name is accepted. Parent references, absolute paths, subfolders, the empty
  // name, "." and a backslash all give "is not allowed".
  for (const char* path : {"../escape.json", "/etc/passwd", "sub/file.json", "..", ".", "", "a\\b.json"}) {
    auto r = s.call("load", {{"path", path}});
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().find("is not allowed"), std::string::npos) << r.error();
  }
  EXPECT_FALSE(s.call("load", Json::object()));
  // A rid that no load returned is an error.
  EXPECT_FALSE(s.call("get", {{"rid", 99}, {"key", "k"}}));
  const auto rid = load(s, "a.json");
  // get without a key and set without a value are both argument errors.
  EXPECT_FALSE(s.call("get", {{"rid", rid}}));
  EXPECT_FALSE(s.call("set", {{"rid", rid}, {"key", "k"}}));
  // Loading a file that is not on disk creates nothing; only save writes.
  EXPECT_EQ(files_in_folder(), 0u) << "nothing written outside a save";
}

TEST_F(StoreTest, AFileThatIsNotAJsonObjectIsAnErrorAndStaysAsItIs) {
  // The file holds a cut-off JSON object. load must fail and leave the bytes exactly as they were.
  test::write_file(dir_ / "zustand.json", "{\"torn\": ");
  StoreSet s({.folder = dir_.path(), .write_fault = {}});
  auto r = s.call("load", {{"path", "zustand.json"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(test::read_file(dir_ / "zustand.json"), "{\"torn\": ");
}

TEST_F(StoreTest, ASaveInterruptedBeforeTheRenameLeavesTheOldFileIntact) {
  bool fail = false;
  // While fail is set, every write stage reports "power lost"; otherwise the hook lets each stage
  // proceed.
  StoreSet s({.folder = dir_.path(), .write_fault = [&](WriteStage) -> std::expected<void, std::string> {
                if (fail) return std::unexpected(std::string("power lost"));
                return {};
              }});
  const auto rid = load(s, "zustand.json");
  ok(s, "set", {{"rid", rid}, {"key", "k"}, {"value", "old"}});
  ok(s, "save", {{"rid", rid}});
  const std::string before = test::read_file(dir_ / "zustand.json");
  ASSERT_NE(before.find("old"), std::string::npos);

  fail = true;
  ok(s, "set", {{"rid", rid}, {"key", "k"}, {"value", std::string(100'000, 'n')}});
  auto r = s.call("save", {{"rid", rid}});
  ASSERT_FALSE(r);
  // The hook's message becomes the save's error unchanged.
  EXPECT_EQ(r.error(), "power lost");
  EXPECT_EQ(test::read_file(dir_ / "zustand.json"), before);
  // Only zustand.json remains, so the failed save left no temporary file behind.
  EXPECT_EQ(files_in_folder(), 1u) << "the temporary file is removed";
}

}  // namespace
}  // namespace heathstall::shell
