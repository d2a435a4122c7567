// The permission table of the compiled-in capability and its matching rules.
#include <gtest/gtest.h>

#include "shell/capability.hpp"
#include "shell/context.hpp"

namespace heathstall::shell {
namespace {

// A lambda-initialised function-local static, so the context is generated only on the first call
// and every later test reads the same Capability.
const Capability& compiled() {
  static const Capability cap = [] {
    auto ctx = generated_context(compiled_config(), nullptr);
    EXPECT_TRUE(ctx) << ctx.error();
    return ctx->capability;
  }();
  return cap;
}

TEST(GlobMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The cases pin the matching rules: the whole text must match ("main" against "main2" fails),
  // '*' matches any run including none ("*" against ""), '?' matches exactly one character ("m?in"
  // against "min" fails), and an empty pattern matches only empty text.
  const Case cases[] = {
      {"main", "main", true},       {"main", "main2", false},     {"ma*", "main", true},
      {"*", "", true},              {"*", "anything", true},      {"m?in", "main", true},
      {"m?in", "min", false},       {"https://*", "https://a.b/c", true},
      {"https://*", "http://a.b", false}, {"*://*", "tel://1", true}, {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},   {"", "", true},               {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

TEST(SplitPluginCommand, KeysAndNonKeys) {
  // A key splits only in the form "plugin:<group>|<command>"; the last three calls show the prefix
  // is case-sensitive, the '|' is required and the group may not be empty.
  auto k = split_plugin_command("plugin:window|start_dragging");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->group, "window");
  EXPECT_EQ(k->command, "start_dragging");
  EXPECT_FALSE(split_plugin_command("vdk_outbox_list"));
  EXPECT_FALSE(split_plugin_command("plugin:window"));
  EXPECT_FALSE(split_plugin_command("plugin:|close"));
  EXPECT_FALSE(split_plugin_command("Plugin:window|close"));
}

TEST(CompiledCapability, GrantsTheListedCommandsToMainFromLocalPagesOnly) {
  const Capability& cap = compiled();
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  };
  // A command is allowed only when its exact key is listed, the window is "main" and the page is
  // local; the trailing space and the upper-case group show keys are compared as given, without
  // trimming or case folding.
  const Case cases[] = {
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|internal_toggle_maximize", "main", true, true},
      {"plugin:global-shortcut|register", "main", true, true},
      {"plugin:global-shortcut|unregister", "main", true, true},
      {"plugin:event|listen", "main", true, true},
      {"plugin:updater|download_and_install", "main", true, true},
      {"plugin:vault|save_store_record", "main", true, true},
      {"plugin:deep-link|get_current", "main", true, true},
      {"plugin:opener|open_url", "main", true, true},
      // Not granted.
      {"plugin:window|set_size", "main", true, false},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|create", "main", true, false},
      {"plugin:os|platform", "main", true, false},
      {"plugin:os|arch", "main", true, false},
      {"plugin:shell|execute", "main", true, false},
      {"plugin:shell|spawn", "main", true, false},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:vault|destroy", "main", true, false},
      {"plugin:vault|remove_secret", "main", true, false},
      {"plugin:global-shortcut|is_registered", "main", true, false},
      {"plugin:global-shortcut|unregister_all", "main", true, false},
      {"plugin:window|close ", "main", true, false},
      {"plugin:WINDOW|close", "main", true, false},
      // Granted commands from elsewhere.
      {"plugin:window|close", "other", true, false},
      {"plugin:window|close", "main", false, false},
      {"plugin:app|version", "main", false, false},
  };
  for (const auto& c : cases) {
    // The streamed key, window and flag name the failing case, since a single loop runs every row.
    EXPECT_EQ(cap.allows(c.key, c.window, c.local), c.allowed) << c.key << " from " << c.window << " local=" << c.local;
  }
}

TEST(CompiledCapability, OpenerScopeAllowsOnlyTheLinkKinds) {
  const Capability& cap = compiled();
  EXPECT_TRUE(opener_scope_allows(cap, "https://heathstall.uk/x"));
  EXPECT_TRUE(opener_scope_allows(cap, "http://example.com"));
  EXPECT_TRUE(opener_scope_allows(cap, "mailto:a@b.c"));
  EXPECT_TRUE(opener_scope_allows(cap, "tel:+441234"));
  EXPECT_FALSE(opener_scope_allows(cap, "ftp://example.com/file"));
  EXPECT_FALSE(opener_scope_allows(cap, "file:///etc/passwd"));
  // The pattern is stored under the "shell" group's "open" setting and is checked here as an exact
  // string.
  EXPECT_EQ(cap.scope_setting("shell", "open"), std::string("^((mailto:\\w+)|(tel:\\w+)|(https?://\\w+)).+"));
}

TEST(CapabilityParse, RefusesMalformedFiles) {
  // Each text differs from an accepted file in one way: the top level is an array, "windows" is
  // absent or empty, a command list is a string, a command name is empty, or "local" is a string
  // rather than a boolean.
  const char* bad[] = {
      R"([])",
      R"({"permissions": {"app": ["version"]}})",
      R"({"windows": [], "permissions": {"app": ["version"]}})",
      R"({"windows": ["main"], "permissions": {"app": "version"}})",
      R"({"windows": ["main"], "permissions": {"app": [""]}})",
      R"({"windows": ["main"], "local": "yes", "permissions": {}})",
  };
  for (const char* text : bad) EXPECT_FALSE(Capability::parse(core::Json::parse(text))) << text;
}

TEST(RejectionTexts, AsThePageSeesThem) {
  // The expected texts are pinned word for word because the page receives these strings as they
  // are.
  EXPECT_EQ(command_not_allowed("plugin:window|set_size"), "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(command_not_found("x"), "Command x not found");
}

}  // namespace
}  // namespace heathstall::shell
