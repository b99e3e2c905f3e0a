// The indicator under Xvfb on a private session bus, read and clicked through a fake tray host
// the way a desktop panel does it.

#include "platform/tray/tray_icon.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tray/icon_folder.hpp"
#include "platform/tray/memory_tray.hpp"
#include "support/fake_tray_host.hpp"
#include "support/test_servers.hpp"

namespace brimlow::platform {
namespace {

// Starts one Xvfb display, one private dbus-daemon and one fake tray host for the whole test run;
// the static `host` lets the fixtures reach that host.
class TrayDesktop : public ::testing::Environment {
 public:
  static inline test::FakeTrayHost* host = nullptr;

  void SetUp() override {
    // Keeps the runtime folder at 0700, because the icon-folder test shows that a folder others
    // may enter is passed over for one elsewhere.
    ASSERT_EQ(::chmod(runtime_.path().c_str(), 0700), 0);
    x_ = test::XServer::start("1280x1024x24");
    ASSERT_TRUE(x_) << "cannot start Xvfb";
    bus_ = test::SessionBus::start();
    ASSERT_TRUE(bus_) << "cannot start dbus-daemon";
    ::setenv("DISPLAY", x_->display.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    // DISPLAY and the bus address must already be set at this point, since GTK and the host
    // connect to whatever they name.
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    host_ = std::make_unique<test::FakeTrayHost>(bus_->address);
    ASSERT_TRUE(host_->ready());
    host = host_.get();
  }
  void TearDown() override {
    // The pointer is cleared before the host is destroyed, so it never points at a freed host.
    host = nullptr;
    host_.reset();
  }

 private:
  test::TempDir runtime_;
  std::optional<test::XServer> x_;
  std::optional<test::SessionBus> bus_;
  std::unique_ptr<test::FakeTrayHost> host_;
};

// Registered during static initialisation; gtest takes ownership and runs SetUp before the first
// test.
const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new TrayDesktop);

// Runs every pending GLib event without blocking and returns once nothing is left to do.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs a blocking host call on another thread while this (the GTK) thread keeps serving D-Bus.
template <class F>
auto off_main(F call) {
  // Polls every millisecond so that GTK's replies to the host's calls keep being served while the
  // future is pending.
  auto future = std::async(std::launch::async, std::move(call));
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) pump();
  return future.get();
}

bool wait_pumping(const std::function<bool()>& done) { return test::wait_until(done, pump); }

// What a panel shows of an entry.
struct Shown {
  // A separator is compared only by this flag and its text, not by any label a panel would draw.
  bool separator = false;
  std::string text;
  bool enabled = true;
  friend bool operator==(const Shown&, const Shown&) = default;
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
  // Prints a separator as "---" and an item as its quoted text, with " (disabled)" added where it
  // applies, for gtest failure messages.
  return out << (s.separator ? "---" : "\"" + s.text + "\"") << (s.enabled ? "" : " (disabled)");
}

// Turns a menu into what the panel should list, entry for entry and in the same order.
std::vector<Shown> expected_listing(const TrayMenu& menu) {
  std::vector<Shown> shown;
  for (const auto& e : menu) {
    shown.push_back({e.kind == TrayEntryKind::kSeparator, e.text, e.enabled});
  }
  return shown;
}

class TrayIndicator : public ::testing::Test {
 protected:
  // Clicks land in clicks_, then go to `also`.
  std::unique_ptr<TrayIcon> make(const std::string& id, TrayMenu menu,
                                 std::optional<TrayImageView> icon = std::nullopt,
                                 std::function<void(const std::string&)> also = {}) {
    // The handler lambda copies `also`, so the caller's function may go out of scope after make
    // returns.
    auto tray = make_indicator_tray_icon(
        {id, "Brimlow", icon, std::move(menu), [this, also](const std::string& chosen) {
           clicks_.push_back(chosen);
           if (also) also(chosen);
         }});
    EXPECT_TRUE(tray) << tray.error();
    if (!tray) return nullptr;
    // "-<n>" follows the id when the indicator had to be built again to register.
    const std::string wanted = "'com.brimlow." + id;
    EXPECT_TRUE(test::wait_until(
        [&] {
          for (const auto& item : TrayDesktop::host->items()) {
            auto props = off_main([&] { return TrayDesktop::host->properties(item); });
            const std::string found = props ? (*props)["Id"] : "";
            if (found == wanted + "'" || found.starts_with(wanted + "-")) {
              // item_ remembers which registered item belongs to this test, since every test
              // shares one host.
              item_ = item;
              return true;
            }
          }
          return false;
        },
        pump, std::chrono::seconds(15)))
        << "the item never registered";
    return std::move(*tray);
  }

  // An empty map on a failed host call makes the later .at() throw, so the test fails instead of
  // comparing stale values.
  std::map<std::string, std::string> properties() {
    return off_main([&] { return TrayDesktop::host->properties(item_); })
        .value_or(std::map<std::string, std::string>{});
  }

  std::vector<test::HostMenuEntry> host_menu() {
    return off_main([&] { return TrayDesktop::host->menu(item_); })
        .value_or(std::vector<test::HostMenuEntry>{});
  }

  std::vector<Shown> listing() {
    std::vector<Shown> shown;
    for (const auto& e : host_menu()) {
      // Entries the host marks invisible are left out, because a panel would not show them.
      if (e.visible) shown.push_back({e.separator, e.label, e.enabled});
    }
    return shown;
  }

  // The panel catches up with a change within a few main-loop turns.
  void expect_listing(const TrayMenu& menu) {
    const auto expected = expected_listing(menu);
    std::vector<Shown> last;
    // `last` keeps the final listing, so a timeout prints what the panel actually showed.
    wait_pumping([&] { return (last = listing()) == expected; });
    EXPECT_EQ(last, expected);
  }

  // Looks an entry up by its label and waits until it appears; if two labels match, the later
  // entry's id is used.
  void click(const std::string& text) {
    std::optional<std::int32_t> dbus_id;
    wait_pumping([&] {
      for (const auto& e : host_menu()) {
        if (e.label == text) dbus_id = e.dbus_id;
      }
      return dbus_id.has_value();
    });
    ASSERT_TRUE(dbus_id) << "no entry \"" << text << "\" in the menu";
    ASSERT_TRUE(off_main([&] { return TrayDesktop::host->click(item_, *dbus_id); }));
  }

  std::string item_;
  std::vector<std::string> clicks_;
};

// The ampersand and the underscores must come back exactly as given, so labels are shown as text
// and not read as mnemonics.
const TrayMenu kIdleMenu = {
    TrayMenuEntry::item("capture", "Capture Region"),
    TrayMenuEntry::separator("sep1"),
    TrayMenuEntry::item("stop_copy", "Stop & Copy to Clipboard"),
    TrayMenuEntry::item("file", "Save_as__file _x"),
    TrayMenuEntry::item("timer", "Recording 00:00", ItemState::kDisabled),
    TrayMenuEntry::separator("sep2"),
    TrayMenuEntry::item("quit", "Quit"),
};

// Makes a deterministic image of width*height*4 bytes. Seed 1 starts 1, 38, 75, and a 5x3 image is
// 60 bytes. Different seeds give different images, and the size_t product keeps large sizes from
// overflowing u32.
std::vector<std::uint8_t> pixels(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
  std::vector<std::uint8_t> rgba(std::size_t{width} * height * 4);
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(seed + i * 37);
  return rgba;
}

std::string unquote(const std::string& printed) {
  // Strips the outer quotes of a printed GVariant string, so "'Brimlow'" becomes "Brimlow".
  return printed.size() >= 2 ? printed.substr(1, printed.size() - 2) : printed;
}

// The PNG file behind the icon the panel was told about.
std::optional<std::vector<std::uint8_t>> shown_icon(const std::map<std::string, std::string>& props,
                                                    std::string* file = nullptr) {
  const auto path =
      unquote(props.at("IconThemePath")) + "/" + unquote(props.at("IconName")) + ".png";
  if (file) *file = path;
  // A missing file gives nullopt, which lets a deleted icon be told apart from a wrong one.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
  if (!pixbuf) return std::nullopt;
  std::vector<std::uint8_t> rgba;
  const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
  const guchar* data = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    // Copies width*4 bytes per row and skips the rowstride padding, so the result compares with
    // the tightly packed RGBA that was given.
    rgba.insert(rgba.end(), data + y * gdk_pixbuf_get_rowstride(pixbuf),
                data + y * gdk_pixbuf_get_rowstride(pixbuf) + width * 4);
  }
  g_object_unref(pixbuf);
  return rgba;
}

TEST_F(TrayIndicator, RegistersWithTitleIconAndTheMenuShownAsGiven) {
  const auto image = pixels(5, 3, 1);
  auto tray = make("shown", kIdleMenu, TrayImageView{5, 3, image});
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id(), "shown");
  EXPECT_FALSE(tray->rectangle());
  const auto props = properties();
  EXPECT_EQ(props.at("Title"), "'Brimlow'");
  EXPECT_EQ(props.at("Status"), "'Active'");
  expect_listing(kIdleMenu);

  EXPECT_EQ(shown_icon(props), image);
  struct stat st {};
  ASSERT_EQ(::lstat(unquote(props.at("IconThemePath")).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The icon folder has to be a real folder open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrayIndicator, ClickReachesTheHandlerWithTheItemsId) {
  auto tray = make("click", kIdleMenu);
  ASSERT_TRUE(tray);
  click("Stop & Copy to Clipboard");
  EXPECT_TRUE(wait_pumping([&] { return !clicks_.empty(); }));
  EXPECT_EQ(clicks_, std::vector<std::string>{"stop_copy"});

  // A disabled item is a label: clicking it reaches nobody.
  click("Recording 00:00");
  // The disabled click would have landed before this one, so a list holding only stop_copy and
  // file shows that it reached no handler.
  click("Save_as__file _x");
  EXPECT_TRUE(wait_pumping([&] { return clicks_.size() >= 2; }));
  EXPECT_EQ(clicks_, (std::vector<std::string>{"stop_copy", "file"}));
}

TEST_F(TrayIndicator, AHandlerMayReplaceTheMenuItWasCalledFrom) {
  const TrayMenu recording = {
      TrayMenuEntry::item("timer", "Recording 00:00", ItemState::kDisabled),
      TrayMenuEntry::item("stop_record", "Stop"),
  };
  // Filled in after make returns; the handler reads it only when a click arrives, which is later.
  TrayIcon* self = nullptr;
  auto tray = make("swap", kIdleMenu, std::nullopt,
                   [&](const std::string&) { EXPECT_TRUE(self->set_menu(recording)); });
  ASSERT_TRUE(tray);
  self = tray.get();
  click("Capture Region");
  EXPECT_TRUE(wait_pumping([&] { return !clicks_.empty(); }));
  expect_listing(recording);
  click("Stop");
  EXPECT_TRUE(wait_pumping([&] { return clicks_.size() == 2; }));
  EXPECT_EQ(clicks_, (std::vector<std::string>{"capture", "stop_record"}));
}

// Each change is made on the indicator and on the in-memory tray; the panel must show what the
// in-memory tray holds after every step.
TEST_F(TrayIndicator, ChangesShowInTheNextListingAsInTheMemoryTray) {
  auto tray = make("changes", kIdleMenu);
  ASSERT_TRUE(tray);
  auto memory = MemoryTrayIcon::make({"changes", "Brimlow", std::nullopt, kIdleMenu, {}});
  ASSERT_TRUE(memory);
  const TrayMenu recording = {
      TrayMenuEntry::item("timer", "Recording 00:00", ItemState::kDisabled),
      TrayMenuEntry::item("mic", "Microphone off", ItemState::kDisabled),
      TrayMenuEntry::separator("r1"),
      TrayMenuEntry::item("stop_copy", "Stop & Copy to Clipboard"),
      TrayMenuEntry::item("quit", "Quit"),
  };
  const std::vector<std::pair<const char*, std::function<TrayResult(TrayIcon&)>>> steps = {
      {"insert first",
       [](TrayIcon& t) {
         // "?…" is plain text with no formatting meaning; the step that follows replaces it.
         return t.insert_item(0, TrayMenuEntry::item("update", "Update to Brimlow ?…"));
       }},
      {"insert separator second",
       [](TrayIcon& t) { return t.insert_item(1, TrayMenuEntry::separator("update_sep")); }},
      {"set text",
       [](TrayIcon& t) { return t.set_item_text("update", "Update to Brimlow 1.4.0…"); }},
      {"disable", [](TrayIcon& t) { return t.set_item_enabled("capture", ItemState::kDisabled); }},
      {"enable", [](TrayIcon& t) { return t.set_item_enabled("timer", ItemState::kEnabled); }},
      {"append",
       [](TrayIcon& t) { return t.insert_item(9, TrayMenuEntry::item("last", "Last_one")); }},
      {"remove item", [](TrayIcon& t) { return t.remove_item("update"); }},
      {"remove separator", [](TrayIcon& t) { return t.remove_item("update_sep"); }},
      {"replace", [&](TrayIcon& t) { return t.set_menu(recording); }},
      {"tick", [](TrayIcon& t) { return t.set_item_text("timer", "Recording 1:00:00"); }},
      {"replace back", [](TrayIcon& t) { return t.set_menu(kIdleMenu); }},
  };
  for (const auto& [name, step] : steps) {
    SCOPED_TRACE(name);
    auto real = step(*tray);
    // The same step is applied to the in-memory tray, and the expected listing is read from that
    // tray, not from the indicator.
    auto fake = step(**memory);
    ASSERT_TRUE(real) << real.error();
    ASSERT_TRUE(fake) << fake.error();
    expect_listing((*memory)->menu());
  }
}

TEST_F(TrayIndicator, TitleFollowsTheTooltipAndEachImageGetsANewFile) {
  auto tray = make("looks", kIdleMenu);
  ASSERT_TRUE(tray);
  // With no image, IconName is the empty string, printed as two quote marks.
  EXPECT_EQ(properties().at("IconName"), "''");  // created without an image

  ASSERT_TRUE(tray->set_tooltip("Brimlow – recording 00:01"));
  EXPECT_EQ(properties().at("Title"), "'Brimlow – recording 00:01'");

  const auto red = pixels(36, 36, 7);
  const auto blue = pixels(36, 36, 99);
  ASSERT_TRUE(tray->set_icon({36, 36, red}));
  std::string first_file;
  EXPECT_EQ(shown_icon(properties(), &first_file), red);
  ASSERT_TRUE(tray->set_icon({36, 36, blue}));
  std::string second_file;
  EXPECT_EQ(shown_icon(properties(), &second_file), blue);
  // Each set_icon writes a new file and deletes the one before, so the panel never reads a
  // half-changed file.
  EXPECT_NE(first_file, second_file);
  EXPECT_FALSE(std::filesystem::exists(first_file));

  tray.reset();
  // Destroying the indicator removes its last icon file too.
  EXPECT_FALSE(std::filesystem::exists(second_file));
}

// A refused change leaves the menu as it was, on the panel too.
TEST_F(TrayIndicator, RefusesWhatItCannotShowAndChangesNothing) {
  auto tray = make("refusals", kIdleMenu);
  ASSERT_TRUE(tray);
  const auto image = pixels(4, 4, 0);
  // Every call must fail and change nothing, which the listing and the title checked afterwards
  // confirm.
  const std::vector<std::pair<const char*, std::function<TrayResult()>>> refused = {
      {"duplicate id", [&] { return tray->insert_item(0, TrayMenuEntry::item("quit", "Quit")); }},
      {"past the end", [&] { return tray->insert_item(8, TrayMenuEntry::item("new", "New")); }},
      {"no id", [&] { return tray->insert_item(0, TrayMenuEntry::item("", "New")); }},
      {"remove unknown", [&] { return tray->remove_item("Quit"); }},
      {"text of unknown", [&] { return tray->set_item_text("nope", "x"); }},
      {"text of separator", [&] { return tray->set_item_text("sep1", "x"); }},
      {"enable unknown", [&] { return tray->set_item_enabled("nope", ItemState::kEnabled); }},
      {"not UTF-8", [&] { return tray->set_item_text("quit", "Qu\xffit"); }},
      {"NUL in text", [&] { return tray->set_item_text("quit", std::string_view("Q\0t", 3)); }},
      {"menu with twice an id",
       [&] {
         return tray->set_menu({TrayMenuEntry::item("a", "A"), TrayMenuEntry::item("a", "B")});
       }},
      {"image too short",
       [&] {
         // 5x4 RGBA needs 80 bytes, but the buffer holds only 64.
         return tray->set_icon({5, 4, image});
       }},
      {"image of no size",
       [&] {
         return tray->set_icon({0, 0, {}});
       }},
      {"image too large",
       [&] {
         return tray->set_icon({4096, 4096, image});
       }},
      {"off the main thread",
       [&] {
         // The same call made from a worker thread must be refused, even though it is a call that
         // succeeds on the main thread.
         return std::async(std::launch::async, [&] { return tray->set_tooltip("x"); }).get();
       }},
  };
  for (const auto& [name, call] : refused) {
    auto result = call();
    EXPECT_FALSE(result) << name;
  }
  expect_listing(kIdleMenu);
  EXPECT_EQ(properties().at("Title"), "'Brimlow'");

  // Refused ids include the empty one, one with a slash, the parent-folder name and one with a
  // space.
  for (const char* id : {"", "a/b", "..", "main tray"}) {
    EXPECT_FALSE(make_indicator_tray_icon({id, "Brimlow", std::nullopt, {}, {}})) << id;
  }
}

// The icon files are where no other user can swap them, whatever XDG_RUNTIME_DIR says.
TEST(TrayIconFolder, IsAlwaysAPrivateFolderOfOurOwn) {
  test::TempDir scratch;
  const auto good = scratch.path() / "run-good";
  const auto open_dir = scratch.path() / "run-open";
  const auto linked = scratch.path() / "run-linked";
  std::filesystem::create_directory(good);
  std::filesystem::create_directory(open_dir);
  std::filesystem::create_directory(linked);
  ::chmod(good.c_str(), 0700);
  ::chmod(open_dir.c_str(), 0777);
  ::chmod(linked.c_str(), 0700);
  // The runtime folder is private, but its com.brimlow entry is a link to the scratch folder, and
  // that link must not be followed.
  std::filesystem::create_directory_symlink(scratch.path(), linked / "com.brimlow");

  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore = saved ? saved : "";
  // A case with no expected path only requires that the folder lies outside the scratch folder and
  // is still private and owned by us.
  const struct {
    std::optional<std::string> runtime;
    std::optional<std::filesystem::path> expected;  // none: a folder of its own elsewhere
  } cases[] = {
      {good.string(), good / "com.brimlow"}, {open_dir.string(), std::nullopt},
      {linked.string(), std::nullopt},       {"relative/run", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime.value_or("(unset)"));
    if (c.runtime) {
      ::setenv("XDG_RUNTIME_DIR", c.runtime->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    auto folder = IconFolder::open();
    ASSERT_TRUE(folder) << folder.error();
    if (c.expected) {
      EXPECT_EQ(folder->path(), *c.expected);
    } else {
      EXPECT_EQ(folder->path().string().find(scratch.path().string()), std::string::npos);
    }
    struct stat st {};
    ASSERT_EQ(::lstat(folder->path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ::setenv("XDG_RUNTIME_DIR", restore.c_str(), 1);
}

}  // namespace
}  // namespace brimlow::platform
