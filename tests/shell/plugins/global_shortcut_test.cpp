// Global shortcuts: accelerator texts, X11 key grabs under the test display,
// a press delivered to the page's handler channel, and the refusals.
#include "shell/plugins/global_shortcut.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

// After gtest: Xlib defines macros (None, Bool, ...) that gtest's names would meet.
#include <X11/Xlib.h>
#include <gdk/gdkkeysyms.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "shell/app.hpp"
#include "shell/context.hpp"
#include "shell/served_app.hpp"
#include "shell/web_fixture.hpp"
#include "support/temp_dir.hpp"

namespace heathstall::shell {
namespace {

// Channel that keeps each message sent to it in order, and reports every send as delivered.
struct Recorder final : core::Channel {
  std::vector<core::Json> messages;
  bool send(const core::Json& m) override {
    messages.push_back(m);
    return true;
  }
};

TEST(Accelerators, ParsesThePageFormsAndRefusesTheRest) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  struct Case {
    const char* text;
    unsigned key;
    unsigned modifiers;
  };
  // Shows the accepted forms: both spellings of CommandOrControl map to Control, Alt maps to Mod1,
  // and "KeyK" and "digit1" name the bare keys k and 1. Modifier names in any case and spaces
  // around '+' are accepted, and a lone letter becomes its lower-case keyval with no modifiers.
  const Case cases[] = {
      {"CommandOrControl+Shift+Space", GDK_KEY_space, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"CmdOrCtrl+Shift+Space", GDK_KEY_space, GDK_CONTROL_MASK | GDK_SHIFT_MASK},
      {"Alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
      {"Super+KeyK", GDK_KEY_k, GDK_SUPER_MASK},
      {"ctrl+digit1", GDK_KEY_1, GDK_CONTROL_MASK},
      {"Shift + Enter", GDK_KEY_Return, GDK_SHIFT_MASK},
      {"A", GDK_KEY_a, 0},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error();
    EXPECT_EQ(a->key, c.key) << c.text;
    EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
  }
  // Empty text, a trailing '+', an unknown modifier, an unknown key name and a lone '+' all fail
  // with an "invalid shortcut" error.
  for (const char* bad : {"", "Ctrl+", "Hyper+A", "Ctrl+NoSuchKey", "+"}) {
    auto a = parse_accelerator(bad);
    ASSERT_FALSE(a) << bad;
    EXPECT_NE(a.error().find("invalid shortcut"), std::string::npos);
  }
}

class GlobalShortcutTest : public ::testing::Test {
 protected:
  // Builds an app with only the global-shortcut facility. The X11 check comes after the build, so
  // on another display the test is skipped with the app already made.
  void SetUp() override {
    app_ = test::build_app(dir_.path() / "EBWebView",
                           [](AppBuilder& builder) { builder.facility(std::make_unique<GlobalShortcutFacility>()); });
    ASSERT_NE(app_, nullptr);
    if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "not an X11 display";
  }

  // Calls the facility by name. The channel resolver hands back the shared recorder for any
  // argument object that has a "__channel" key and null otherwise, so a handler of {"__channel":
  // 1} becomes channel_.
  std::shared_ptr<test::Answer> call(const std::string& command, core::Json args) {
    return test::call_facility(*app_, "global-shortcut", command, std::move(args),
                               [this](const core::Json& v) -> core::ChannelPtr {
                                 return v.is_object() && v.contains("__channel") ? channel_ : nullptr;
                               });
  }

  test::TempDir dir_;
  std::unique_ptr<App> app_;
  // Held by shared_ptr so the facility can keep the channel after a call has returned.
  std::shared_ptr<Recorder> channel_ = std::make_shared<Recorder>();
};

// Presses the keys with the XTEST extension where its library is installed.
bool press_with_xtest(const std::vector<unsigned>& keysyms) {
  // libXtst is loaded at run time, so the test builds and runs without it; false means the press
  // part of a test is skipped.
  void* xtst = dlopen("libXtst.so.6", RTLD_NOW);
  if (xtst == nullptr) return false;
  using Fake = int (*)(Display*, unsigned, int, unsigned long);
  auto fake = reinterpret_cast<Fake>(dlsym(xtst, "XTestFakeKeyEvent"));
  if (fake == nullptr) return false;
  GdkDisplay* display = gdk_display_get_default();
  Display* x = gdk_x11_display_get_xdisplay(display);
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  std::vector<unsigned> codes;
  // Each keysym is mapped to the first keycode the keymap gives it. A keysym with no key makes the
  // whole press unavailable rather than pressing part of it.
  for (unsigned sym : keysyms) {
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    if (!gdk_keymap_get_entries_for_keyval(keymap, sym, &keys, &n) || n == 0) return false;
    codes.push_back(keys[0].keycode);
    g_free(keys);
  }
  // Presses the keys in order, then releases them in reverse, as a person holds modifiers; the
  // flush sends the fake events to the server at once.
  for (unsigned c : codes) fake(x, c, True, 0);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) fake(x, *it, False, 0);
  gdk_display_flush(display);
  return true;
}

TEST_F(GlobalShortcutTest, RegistersAndDeliversAPressToTheHandler) {
  auto a = call("register", {{"shortcuts", {"CommandOrControl+Shift+F11"}}, {"handler", {{"__channel", 1}}}});
  ASSERT_TRUE(a->ok) << (a->err ? a->err->dump() : "");
  // Registering again (a reloaded page) is not refused.
  EXPECT_TRUE(call("register", {{"shortcuts", {"CommandOrControl+Shift+F11"}}, {"handler", {{"__channel", 1}}}})->ok);

  // Only when XTEST could press the keys: a press gives two messages, "Pressed" then "Released",
  // each naming the shortcut as it was registered.
  if (press_with_xtest({GDK_KEY_Control_L, GDK_KEY_Shift_L, GDK_KEY_F11})) {
    ASSERT_TRUE(test::pump_until([&] { return channel_->messages.size() >= 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(channel_->messages[0]["shortcut"], "CommandOrControl+Shift+F11");
    EXPECT_EQ(channel_->messages[0]["state"], "Pressed");
    EXPECT_EQ(channel_->messages[1]["state"], "Released");
  }
  EXPECT_TRUE(call("unregister", {{"shortcuts", {"CommandOrControl+Shift+F11"}}})->ok);
  // Unregistering a shortcut that was never registered still succeeds, and the single "shortcut"
  // key is accepted in place of the "shortcuts" array.
  EXPECT_TRUE(call("unregister", {{"shortcut", "Alt+F9"}})->ok);  // never registered
}

TEST_F(GlobalShortcutTest, AShortcutHeldByAnotherProgramIsRefused) {
  using Open = Display* (*)(const char*);
  using Close = int (*)(Display*);
  // The Xlib functions are looked up among the symbols already loaded into the process rather than
  // linked directly.
  auto open = reinterpret_cast<Open>(dlsym(RTLD_DEFAULT, "XOpenDisplay"));
  auto close = reinterpret_cast<Close>(dlsym(RTLD_DEFAULT, "XCloseDisplay"));
  auto grab = reinterpret_cast<decltype(&XGrabKey)>(dlsym(RTLD_DEFAULT, "XGrabKey"));
  auto sync = reinterpret_cast<decltype(&XSync)>(dlsym(RTLD_DEFAULT, "XSync"));
  ASSERT_TRUE(open && close && grab && sync);
  // A second X connection is a separate client, so to the server its grab belongs to another
  // program.
  Display* other = open(nullptr);
  ASSERT_NE(other, nullptr);
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  ASSERT_TRUE(
      gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_F7, &keys, &n));
  // Grabs F7 with Control and Mod1, that is Ctrl+Alt+F7, on the other connection's root window;
  // XSync makes the server handle the grab before the register call below.
  grab(other, static_cast<int>(keys[0].keycode), ControlMask | Mod1Mask, DefaultRootWindow(other), False, GrabModeAsync,
       GrabModeAsync);
  g_free(keys);
  sync(other, False);

  // A register of two shortcuts fails as a whole, and the error names the one already held by the
  // other client.
  EXPECT_TRUE(test::refused_with(*call("register", {{"shortcuts", {"Alt+F8", "Ctrl+Alt+F7"}}}), "`Ctrl+Alt+F7`"));
  // Closing the other connection ends its grab with it.
  close(other);
  // The shortcut of the refused call was taken back: a register of it alone succeeds.
  EXPECT_TRUE(call("register", {{"shortcut", "Alt+F8"}})->ok);
}

TEST_F(GlobalShortcutTest, RefusesBadArguments) {
  // Each case is a command, its arguments and the text the refusal must contain. register needs an
  // array of strings under "shortcuts" and an object as handler, while is_registered and
  // unregister_all are refused outright.
  const test::Refusal cases[] = {
      {"register", core::Json::object(), "invalid args `shortcuts`"},
      {"register", {{"shortcuts", "Ctrl+A"}}, "invalid args `shortcuts`"},
      {"register", {{"shortcuts", {1}}}, "invalid args `shortcuts`"},
      {"register", {{"shortcuts", {"Hyper+A"}}}, "invalid shortcut `Hyper+A`"},
      {"register", {{"shortcut", "Ctrl+B"}, {"handler", 5}}, "invalid args `handler`"},
      {"is_registered", {{"shortcut", "Ctrl+B"}}, "not supported"},
      {"unregister_all", core::Json::object(), "not supported"},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(test::refused_with(*call(c.command, c.args), c.text)) << c.command << " " << c.args.dump();
}

}  // namespace
}  // namespace heathstall::shell
