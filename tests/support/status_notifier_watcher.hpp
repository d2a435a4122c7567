// A status-notifier watcher of the test's own on the session bus: what a
// desktop's tray host offers an indicator (it takes every item and says a
// host is registered), so a test can run the program with its tray icon shown.
//
// Threading: made, used and destroyed on the thread that iterates the default
// main context (the GTK main thread of the test).
#pragma once

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusNodeInfo GDBusNodeInfo;

namespace heathstall::test {

class StatusNotifierWatcher {
 public:
  // Starts owning org.kde.StatusNotifierWatcher; owned() turns true once the
  // bus has given the name (iterate the main context until then).
  StatusNotifierWatcher();
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  bool owned() const { return owned_; }
  int registered_items() const { return items_; }

 private:
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  unsigned object_id_ = 0;
  unsigned owner_id_ = 0;
  bool owned_ = false;
  int items_ = 0;
};

}  // namespace heathstall::test
