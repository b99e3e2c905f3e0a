// The opener against a private session bus and a desktop whose only handler for folders and web
// links is a script that writes down what it was given.

#include "platform/opener/opener.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_servers.hpp"

namespace brimlow::platform {
namespace {

// One bus and one desktop for the whole process: GLib reads both from the environment once.
class DesktopEnvironment : public ::testing::Environment {
 public:
  // Tests read this address to start their own connection, such as the fake file manager's, on the
  // same bus the opener is given through the environment.
  static inline std::string bus_address;
  static inline std::filesystem::path root;
  static inline std::filesystem::path handled;  // the handler's notes, one line per launch

  // Builds under a temporary root a data dir holding one desktop entry and a config dir whose
  // mimeapps.list makes that entry the default for folders, http and https. The XDG variables then
  // point only there, with the system dirs replaced by an empty one, so no installed handler can
  // answer in the entry's place.
  void SetUp() override {
    auto bus = test::SessionBus::start();
    ASSERT_TRUE(bus) << "cannot start dbus-daemon";
    // The bus is kept as a member so its daemon lives as long as the environment, across every
    // test; only its address is copied out into the static.
    bus_ = std::move(*bus);
    bus_address = bus_->address;
    root = dir_.path();
    handled = root / "handled.txt";
    const auto data = root / "data";
    const auto config = root / "config";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    std::filesystem::create_directories(root / "empty");
    const auto script = root / "handler.sh";
    // The handler appends all its arguments, joined by spaces, as one line to handled.txt. Since
    // Exec gives it a single %u, each launch adds one line holding exactly what GIO passed.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << handled.string() << "'\n";
    // Owner read, write and execute, so the launcher can run the script.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The file name, without its directory, is the desktop id that mimeapps.list names below.
    std::ofstream(data / "applications" / "brimlow-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" << script.string()
        << " %u\nMimeType=inode/directory;x-scheme-handler/http;x-scheme-handler/https;\n";
    // Default Applications ties each of the three types to the test entry.
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\ninode/directory=brimlow-test-handler.desktop\n"
           "x-scheme-handler/http=brimlow-test-handler.desktop\n"
           "x-scheme-handler/https=brimlow-test-handler.desktop\n";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (root / "empty").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "empty").c_str(), 1);
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ::unsetenv("DISPLAY");
  }

 private:
  test::TempDir dir_;
  std::optional<test::SessionBus> bus_;
};

// Registering during static initialisation makes gtest run SetUp once before any test; gtest takes
// ownership of the environment and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// Re-reads the whole file on each call; before the first launch the file is missing and the result
// is empty, so a count of zero is a valid starting point.
std::vector<std::string> handled_lines() {
  std::ifstream in(DesktopEnvironment::handled);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits for the handler's next note.
std::optional<std::string> next_handled(std::size_t before) {
  std::vector<std::string> lines;
  // The predicate re-reads the file and keeps what it read, so the line returned is from the same
  // read that showed the count grew.
  test::wait_until([&] { return (lines = handled_lines()).size() > before; });
  // If the wait gave up without a new line, nullopt fails the test's comparison instead of
  // indexing past the end.
  if (lines.size() <= before) return std::nullopt;
  return lines[before];
}

// GLib builds the escaped file URI, so the expected value is spelled as a GLib-based caller on the
// bus would spell it.
std::string uri_of(const std::filesystem::path& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string text = uri;
  g_free(uri);
  return text;
}

// org.freedesktop.FileManager1 on its own connection and thread, writing down each call.
class FakeFileManager {
 public:
  // Starts the bus thread and blocks until the name is owned or a failure is recorded; ready()
  // then tells which of the two happened.
  explicit FakeFileManager(const std::string& address) {
    thread_ = std::thread([this, address] { run(address); });
    test::wait_until([this] { return owned_.load() || failed_.load(); });
  }
  // Quits the loop so run() can release the name and close its connection before the join; loop_
  // stays null when the connection failed, and then the thread has already ended.
  ~FakeFileManager() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool ready() const { return owned_; }
  std::vector<std::pair<std::string, std::vector<std::string>>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Its own main context, pushed as the thread default, makes the connection's method and name
  // callbacks dispatch on this thread's loop rather than on the test thread.
  void run(const std::string& address) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    // A separate connection from the opener's, made as a bus client with the message-bus
    // handshake, so it gets its own unique name and can take the well-known one.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Each of the three methods takes an array of URIs and a string.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'>"
        "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' "
        "direction='in'/></method>"
        "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' "
        "direction='in'/></method>"
        "<method name='ShowItemProperties'><arg type='as' direction='in'/><arg type='s' "
        "direction='in'/></method>"
        "</interface></node>",
        nullptr);
    // One handler serves all three methods: it records the method name and the URIs, skips the
    // string argument by passing nullptr for it, and replies with an empty result.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          std::vector<std::string> uris;
          GVariantIter* iter = nullptr;
          const gchar* uri = nullptr;
          g_variant_get(parameters, "(ass)", &iter, nullptr);
          while (g_variant_iter_loop(iter, "&s", &uri)) uris.emplace_back(uri);
          g_variant_iter_free(iter);
          auto* fake = static_cast<FakeFileManager*>(self);
          // The mutex matters because calls() copies the list on the test thread while this
          // handler runs on the bus thread.
          std::lock_guard lock(fake->mutex_);
          fake->calls_.emplace_back(method, std::move(uris));
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    guint owner = 0;
    if (connection && node) {
      // `this` is the user data handed back to the vtable handler and to both name callbacks.
      g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1",
                                        node->interfaces[0], &vtable, this, nullptr, nullptr);
      // The two callbacks set the flags the constructor waits on; the name can only be owned after
      // the object is registered, so a call cannot arrive before a handler exists.
      owner = g_bus_own_name_on_connection(
          connection, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<FakeFileManager*>(self)->owned_ = true;
          },
          [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<FakeFileManager*>(self)->failed_ = true;
          },
          this, nullptr);
      loop_ = g_main_loop_new(context, FALSE);
      g_main_loop_run(loop_);
      // The loop has returned only because the destructor quit it; the name is released and the
      // connection closed before the objects are unreferenced.
      g_bus_unown_name(owner);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
    } else {
      failed_ = true;
    }
    if (node) g_dbus_node_info_unref(node);
    if (connection) g_object_unref(connection);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> owned_{false};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::vector<std::string>>> calls_;
};

// Paths that a shell would split or run: the opener must hand them on as they are.
std::filesystem::path awkward_folder() {
  // The name holds a semicolon, a command substitution, quotes and an ampersand; the fallback test
  // checks afterwards that no file named pwned appeared under the root.
  auto folder = DesktopEnvironment::root / "shots; $(touch pwned) 'x' & y";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "shot 1.png") << "png";
  return folder;
}

// A folder becomes ShowFolders and a file ShowItems, each carrying a single file URI.
TEST(OpenerReveal, AsksTheFileManagerOnTheBus) {
  FakeFileManager file_manager(DesktopEnvironment::bus_address);
  ASSERT_TRUE(file_manager.ready());
  const auto folder = awkward_folder();
  auto opener = make_desktop_opener();
  ASSERT_TRUE(opener->reveal(folder));
  ASSERT_TRUE(opener->reveal(folder / "shot 1.png"));
  // The requests go out after reveal has answered.
  test::wait_until([&] { return file_manager.calls().size() >= 2; });
  const auto calls = file_manager.calls();
  // Exactly two, so a reveal that sent more than one request also fails.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].first, "ShowFolders");
  EXPECT_EQ(calls[0].second, std::vector<std::string>{uri_of(folder)});
  EXPECT_EQ(calls[1].first, "ShowItems");
  EXPECT_EQ(calls[1].second, std::vector<std::string>{uri_of(folder / "shot 1.png")});
}

// No fake file manager owns the name here, so reveal falls back to the default handler, which for
// a file is given the folder that holds it.
TEST(OpenerReveal, WithoutAFileManagerOpensTheFolderWithTheDefaultHandler) {
  const auto folder = awkward_folder();
  auto opener = make_desktop_opener();
  for (const auto& shown : {folder, folder / "shot 1.png"}) {
    // Counted again for each path, so each launch is checked against its own new line.
    const std::size_t before = handled_lines().size();
    auto result = opener->reveal(shown);
    ASSERT_TRUE(result) << result.error();
    // GIO hands a local folder to its handler as a path, in one argument.
    EXPECT_EQ(next_handled(before), folder.string()) << shown;
  }
  EXPECT_FALSE(std::filesystem::exists(DesktopEnvironment::root / "pwned"));
}

// One relative path and one absolute path that does not exist; the error must name the path it
// refused.
TEST(OpenerReveal, RefusesRelativeAndMissingPaths) {
  auto opener = make_desktop_opener();
  for (const std::filesystem::path& path :
       {std::filesystem::path("Pictures/Screenshots"), DesktopEnvironment::root / "missing"}) {
    auto result = opener->reveal(path);
    ASSERT_FALSE(result) << path;
    EXPECT_NE(result.error().find(path.string()), std::string::npos) << result.error();
  }
}

TEST(OpenerUrl, OnlyWebLinksReachTheBrowser) {
  const struct {
    const char* url;
    const char* refusal;  // nullptr: opened
  } cases[] = {
      {"https://brimlow.app/help?topic=a%20b#top", nullptr},
      {"HTTP://Example.com", nullptr},
      {"ftp://example.com/file", "only http and https links can be opened"},
      {"file:///etc/passwd", "only http and https links can be opened"},
      {"javascript:alert(1)", "only http and https links can be opened"},
      {"https://", "the link is not a valid address"},
      {"https://exa mple.com/", "the link is not a valid address"},
      {"https://example.com/\n--flag", "the link is not a valid address"},
      {"/just/a/path", "the link is not a valid address"},
      {"", "the link is not a valid address"},
  };
  auto opener = make_desktop_opener();
  // Taken once so the final check can show the eight refused links launched nothing.
  const std::size_t start = handled_lines().size();
  for (const auto& c : cases) {
    const std::size_t before = handled_lines().size();
    auto result = opener->open_url(c.url);
    if (c.refusal) {
      ASSERT_FALSE(result) << c.url;
      EXPECT_EQ(result.error(), c.refusal) << c.url;
    } else {
      ASSERT_TRUE(result) << c.url << ": " << result.error();
      // The accepted link arrives as given, with its uppercase scheme and its escapes intact.
      EXPECT_EQ(next_handled(before), c.url);
    }
  }
  EXPECT_EQ(handled_lines().size(), start + 2);
}

}  // namespace
}  // namespace brimlow::platform
