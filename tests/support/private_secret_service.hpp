// A secret service of one test process alone: a session bus of its own with
// gnome-keyring's secret service on it (an unlocked login keyring, empty
// password) in folders of its own.
//
// The program's credential items have fixed names (service
// "uk.heathstall.desktop", accounts such as "openai_token"). Tests that store
// them through the real Secret Service use this, so that two tests running
// side by side never share an item, and no test reaches the keyring of the
// session it was started in (a developer's own, where those names hold the
// developer's real tokens).
//
// Threading: call it on the test's main thread, before anything in the
// process has connected to the session bus: GLib keeps a process's session-bus
// connection while anything uses it (libsecret does for the process's life).
// ctest runs each test in a process of its own.
#pragma once

#include <expected>
#include <string>

namespace heathstall::test {

// Points this process's session bus (DBUS_SESSION_BUS_ADDRESS) at a private
// bus with its own secret service, started on the first call and waited for
// until the keyring serves; later calls find it running. Both end with the
// process (also when it dies). The error says what did not start, or that the
// process was already connected to another session bus.
std::expected<void, std::string> use_private_secret_service();

}  // namespace heathstall::test
