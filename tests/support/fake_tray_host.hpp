#pragma once
// A stand-in for the desktop's tray: it owns org.kde.StatusNotifierWatcher on a bus, takes item
// registrations, and reads and clicks an item's menu (com.canonical.dbusmenu) as a panel would.
// It has its own connection and thread. The reading calls block; the tray under test answers
// them from the GTK main loop, so call them through `off_main` from the main thread.

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brimlow::test {

struct HostMenuEntry {
  std::int32_t dbus_id = 0;
  bool separator = false;
  std::string label;  // as a panel shows it: "__" read as "_", a lone "_" as an access key
  bool enabled = true;
  bool visible = true;
};

class FakeTrayHost {
 public:
  explicit FakeTrayHost(const std::string& bus_address);
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  bool ready() const { return owned_; }
  // Registered items as "<bus name><object path>".
  std::vector<std::string> items() const;

  // The item's StatusNotifierItem properties, each printed as GVariant text ("'x'" for a string).
  std::optional<std::map<std::string, std::string>> properties(const std::string& item);
  std::optional<std::vector<HostMenuEntry>> menu(const std::string& item);
  bool click(const std::string& item, std::int32_t dbus_id);

 private:
  void run(const std::string& address);
  std::optional<std::string> menu_path(const std::string& item);

  std::thread thread_;
  GDBusConnection* connection_ = nullptr;
  std::atomic<GMainLoop*> loop_{nullptr};
  std::atomic<bool> owned_{false};
  std::atomic<bool> finished_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> items_;
};

// Reads a dbusmenu label as a panel shows it.
std::string shown_label(const std::string& label);

}  // namespace brimlow::test
