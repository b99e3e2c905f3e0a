// Normalisation of records that came from outside.

#include "settings/normalize.hpp"

#include <gtest/gtest.h>

#include <string>

#include "settings/save_folder.hpp"
#include "shell/app.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace brimlow::settings {
namespace {

// Every test here uses an app whose config folder cannot be resolved, so normalisation is shown to
// work without one, and a blank save folder still gets a non-empty default.
shell::MemoryApp app_without_config() {
  return shell::MemoryApp(std::unexpected(std::string("cannot resolve config dir")));
}

// Runs only the prefix through normalize_settings on otherwise default settings and returns what
// it became.
std::string normalized_prefix(const std::string& prefix) {
  auto app = app_without_config();
  Settings settings = default_settings();
  settings.file_prefix = prefix;
  normalize_settings(app, settings);
  return settings.file_prefix;
}

TEST(Normalize, FilePrefix) {
  // Two bytes make one character, so 64 of them are 128 bytes but only 64 characters, which the
  // last case relies on.
  const std::string e_acute = "\xC3\xA9";
  std::string many_e_acute;
  for (int i = 0; i < 64; ++i) many_e_acute += e_acute;
  // The expected outputs show that spaces are trimmed, then dots, then spaces again, each once: in
  // ". .x" the dot left after the second trim stays, while ".x" loses its dot. Cutting to 64
  // characters comes before trimming, so 64 spaces plus "abc" keeps only spaces and falls back to
  // the default prefix. A prefix made only of removed characters falls back to the default prefix
  // too.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"my:shot?", "myshot"},
      {"  ..shots..  ", "shots"},
      {". .x", ".x"},
      {".x", "x"},
      {" ..  .. ", "Brimlow"},
      {"\"*/:<>?\\|", "Brimlow"},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(64, ' ') + "abc", "Brimlow"},
      {"a\tb\nc\x7f"
       "d\xC2\x85"
       "e",
       "abcde"},                                                          // C0, DEL and C1 controls
      {"\xE3\x80\x80shot" + e_acute + "\xE2\x80\xA8", "shot" + e_acute},  // Unicode spaces
      {many_e_acute + "z", many_e_acute},  // counted in characters, not bytes
  };
  // The input is streamed into the failure message so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(normalized_prefix(c.in), c.out) << c.in;
}

TEST(Normalize, ColourStrokeMicrophoneAndTexts) {
  auto app = app_without_config();
  // Only a '#' followed by exactly six hex digits survives, trimmed and lower-cased. A short form,
  // a missing '#', a non-hex digit or a seventh digit all reset to the default colour rather than
  // being repaired.
  const struct {
    std::string in;
    std::string out;
  } colours[] = {
      {" #FF3B30 ", "#ff3b30"}, {"#ABCDEF", "#abcdef"}, {"#fff", "#ff3b30"},
      {"ff3b30", "#ff3b30"},    {"#ff3b3g", "#ff3b30"}, {"#ff3b300", "#ff3b30"},
  };
  for (const auto& c : colours) {
    Settings settings = default_settings();
    settings.annotation_color = c.in;
    normalize_settings(app, settings);
    EXPECT_EQ(settings.annotation_color, c.out) << c.in;
  }

  // Out-of-range strokes are clamped into 1 to 5, not reset: 0 becomes 1, and 6 and 255 become 5.
  const std::pair<int, int> strokes[] = {{0, 1}, {1, 1}, {5, 5}, {6, 5}, {255, 5}};
  for (auto [in, out] : strokes) {
    Settings settings = default_settings();
    settings.annotation_stroke = static_cast<std::uint8_t>(in);
    normalize_settings(app, settings);
    EXPECT_EQ(settings.annotation_stroke, out) << in;
  }

  // One pass over several text fields: most are trimmed, while an invalid upload server and
  // install id fall back to the default server and to empty.
  Settings settings = default_settings();
  // A blank device id also clears the device name, even though the name itself is not blank.
  settings.mic_device = "  ";
  settings.mic_device_name = "Desk microphone";
  settings.ffmpeg_path = " /usr/bin/ffmpeg\n";
  settings.update_available = " 2.0.0 ";
  settings.hotkey = " Alt+Q ";
  settings.upload_server = "ftp://example.com";
  settings.install_id = "not valid";
  normalize_settings(app, settings);
  EXPECT_EQ(settings.mic_device, "");
  EXPECT_EQ(settings.mic_device_name, "");
  EXPECT_EQ(settings.ffmpeg_path, "/usr/bin/ffmpeg");
  EXPECT_EQ(settings.update_available, "2.0.0");
  EXPECT_EQ(settings.hotkey, " Alt+Q ");  // hotkeys are checked when registered, not here
  EXPECT_EQ(settings.upload_server, "https://share.brimlow.app");
  EXPECT_EQ(settings.install_id, "");

  // Once the id is not blank, both fields are only trimmed and the name is kept.
  settings.mic_device = " hw:1 ";
  settings.mic_device_name = " USB ";
  normalize_settings(app, settings);
  EXPECT_EQ(settings.mic_device, "hw:1");
  EXPECT_EQ(settings.mic_device_name, "USB");
}

TEST(Normalize, SaveFolderAndDefaultsStayPut) {
  auto app = app_without_config();
  Settings blank = default_settings();
  // A blank save folder is replaced by the default folder as text, which is non-empty even though
  // the app has no config folder.
  blank.save_dir = "   ";
  normalize_settings(app, blank);
  EXPECT_EQ(blank.save_dir, util::path_to_text(default_save_folder(app)));
  EXPECT_FALSE(blank.save_dir.empty());

  Settings spaced = default_settings();
  // A non-blank save folder is kept byte for byte, leading space included; trimming it is left to
  // save_folder.
  spaced.save_dir = " /data/shots";
  normalize_settings(app, spaced);
  EXPECT_EQ(spaced.save_dir, " /data/shots");

  // Normalising already normalised settings must change nothing.
  Settings again = blank;
  normalize_settings(app, again);
  EXPECT_EQ(again, blank);
}

TEST(Normalize, UploadServer) {
  // normalize_upload_server gives nullopt for anything it refuses. Accepted servers are trimmed,
  // lose trailing slashes and get a lower-case scheme and host. They drop the scheme's own default
  // port even with leading zeros, but keep a port that is the default only for the other scheme.
  // Numeric hosts are rewritten in a canonical form. Any path left after resolving dot segments is
  // refused, as are user info, a query or fragment (even an empty '?' or '#') and any scheme but
  // http and https.
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  https://share.example.com///  ", "https://share.example.com"},
      {"HTTPS://Share.Example.COM/", "https://share.example.com"},
      {"http://example.com:80", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:0443", "https://example.com"},
      {"https://example.com:80", "https://example.com:80"},
      {"http://example.com:443", "http://example.com:443"},
      {"http://localhost:3000", "http://localhost:3000"},
      {"http://127.1:8080", "http://127.0.0.1:8080"},
      {"http://0x7f.0.0.1", "http://127.0.0.1"},
      {"http://[0:0::1]:8080/", "http://[::1]:8080"},
      {"http://[::FFFF:1.2.3.4]", "http://[::ffff:102:304]"},
      {"https://B\xC3\xBC"
       "cher.example",
       "https://xn--bcher-kva.example"},
      {"https://example.com/a/..", "https://example.com"},
      {"https://example.com/api", std::nullopt},
      {"https://user@example.com", std::nullopt},
      {"https://:secret@example.com", std::nullopt},
      {"https://example.com?", std::nullopt},
      {"https://example.com?a=1", std::nullopt},
      {"https://example.com#", std::nullopt},
      {"https://example.com#top", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"example.com", std::nullopt},
      {"localhost:3000", std::nullopt},
      {"", std::nullopt},
      {" / ", std::nullopt},
      {"https://", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"http://1.2.3.256", std::nullopt},
      {"http://[fe80::1%25eth0]", std::nullopt},
      {std::string("https://example.com\0.evil", 25), std::nullopt},
  };
  // The NUL case is built with an explicit length of 25 so the NUL and the ".evil" after it stay
  // in the string; a plain C string would stop at the NUL.
  for (const auto& c : cases) EXPECT_EQ(normalize_upload_server(c.in), c.out) << c.in;
}

TEST(Normalize, InstallId) {
  // Ids are trimmed, then must be 1 to 64 ASCII letters, digits, '_' or '-'. Anything else,
  // including 65 characters, an inner space, a dot or a non-ASCII byte, gives an empty id rather
  // than a repaired one.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {" aZ09_-x ", "aZ09_-x"},
      {std::string(64, 'a'), std::string(64, 'a')},
      {std::string(65, 'a'), ""},
      {"ab cd", ""},
      {"ab.cd", ""},
      {"ab\xC3\xA9", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check_install_id(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brimlow::settings
