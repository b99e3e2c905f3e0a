// Reading and writing the settings record's JSON forms.

#include "settings/settings_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace brimlow::settings {
namespace {

// Builds the expected record for a case: default settings with only the change applied, so each
// case states just the fields it expects to differ.
Settings changed(const std::function<void(Settings&)>& change) {
  Settings settings = default_settings();
  change(settings);
  return settings;
}

// One text that must parse, with the record it must give; name labels failures.
struct Accepted {
  const char* name;
  std::string text;
  Settings expected;
};

TEST(SettingsReading, AcceptedTexts) {
  // Reading starts from default settings and overwrites only the members present, so "{}" and "[]"
  // both give defaults. afterCapture takes either a text or an object whose single member is null.
  // Unknown members, even repeated ones or case variants of known names, are skipped unchecked.
  // Known members are checked for type and JSON range but not normalised, so strokes 0 and 9 are
  // read as they stand. An array fills keys by position in the written order.
  const Accepted cases[] = {
      {"empty object", "{}", default_settings()},
      {"empty array", "[]", default_settings()},
      {"white space around", " \t\r\n{}\n", default_settings()},
      {"after capture text", R"({"afterCapture":"save"})",
       changed([](Settings& s) { s.after_capture = AfterCapture::kSave; })},
      {"after capture object", R"({"afterCapture":{"upload":null}})",
       changed([](Settings& s) { s.after_capture = AfterCapture::kUpload; })},
      {"key names are case-sensitive", R"({"Hotkey":"X"})", default_settings()},
      {"unknown members skipped whatever they hold",
       R"({"extra":{"a":[1,{"b":null}],"a":2},"extra":3,"mic":false})",
       changed([](Settings& s) { s.mic = false; })},
      {"stroke below range is read", R"({"annotationStroke":0})",
       changed([](Settings& s) { s.annotation_stroke = 0; })},
      {"stroke above range is read", R"({"annotationStroke":9})",
       changed([](Settings& s) { s.annotation_stroke = 9; })},
      {"largest timestamp", R"({"updateCheckedAt":18446744073709551615})",
       changed([](Settings& s) { s.update_checked_at = 18446744073709551615u; })},
      {"escapes decoded", R"({"hotkey":"\u00e9\t\"x\""})",
       changed([](Settings& s) { s.hotkey = "\xC3\xA9\t\"x\""; })},
      {"array sets leading keys", R"(["a","b","c"])", changed([](Settings& s) {
         s.hotkey = "a";
         s.fullscreen_hotkey = "b";
         s.record_hotkey = "c";
       })},
  };
  for (const auto& c : cases) {
    auto read = parse_settings_json(c.text);
    // ASSERT ends the test before a failed read would be dereferenced below.
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

// A text that must be refused, with a piece its error message must contain.
struct Refused {
  const char* name;
  std::string text;
  std::string error_part;
};

TEST(SettingsReading, RefusedTextsNameTheProblem) {
  // Matching on a part of the message lets each case check the detail it is about: the offending
  // value and its JSON kind, the expected form, or the position. Trailing commas, comments, a
  // byte-order mark and text that is not UTF-8 are all refused. So is any top-level value other
  // than an object or an array.
  const Refused cases[] = {
      {"after capture member not null", R"({"afterCapture":{"upload":1}})",
       R"(the member "upload" must be null, found the integer 1)"},
      {"after capture empty object", R"({"afterCapture":{}})", "exactly one member, found 0"},
      {"after capture two members", R"({"afterCapture":{"upload":null,"save":null}})",
       "exactly one member, found 2"},
      {"after capture repeated member", R"({"afterCapture":{"upload":null,"upload":null}})",
       R"(repeated key "upload")"},
      {"after capture wrong case", R"({"afterCapture":"Save"})",
       R"(unknown afterCapture "Save": expected "editor", "clipboard", "save" or "upload")"},
      {"after capture number", R"({"afterCapture":2})", "expected a string or an object"},
      {"stroke with fraction", R"({"annotationStroke":3.0})",
       "expected an integer from 0 to 255, found the number 3.0"},
      {"stroke negative", R"({"annotationStroke":-1})", "found the integer -1"},
      {"stroke too large", R"({"annotationStroke":256})", "found the integer 256"},
      {"timestamp negative", R"({"updateCheckedAt":-5})", R"("updateCheckedAt")"},
      {"timestamp fraction", R"({"updateCheckedAt":1.5})", "found the number 1.5"},
      {"timestamp beyond 64 bits", R"({"updateCheckedAt":18446744073709551616})",
       R"("updateCheckedAt")"},
      {"flag as string", R"({"mic":"true"})", "expected true or false, found a string"},
      {"flag as number", R"({"mic":1})", "expected true or false, found the integer 1"},
      {"text as null", R"({"installId":null})", "expected a string, found null"},
      {"repeated key", R"({"hotkey":"a","hotkey":"a"})", R"(repeated key "hotkey")"},
      {"second object", "{}{}", "expected end of input"},
      {"trailing comma after value", "{},", "expected end of input"},
      {"trailing comma in object", R"({"mic":true,})", "line 1"},
      {"comment", "// x\n{}", "line 1"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"not UTF-8", "{\"hotkey\":\"\xFF\"}", "UTF-8"},
      {"empty text", "", "unexpected end of input"},
      {"string at top", R"("x")", "expected the settings as an object or an array, found a string"},
      {"null at top", "null", "found null"},
  };
  for (const auto& c : cases) {
    auto read = parse_settings_json(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.name << ": " << read.error();
  }
}

// Refused at the first bracket past the limit, not after building millions of levels; inside a
// member that is otherwise skipped too.
TEST(SettingsReading, NestingIsRefusedWhereItPassesTheLimit) {
  // The expected messages show that reading stops at the 65th level instead of walking all five
  // million brackets.
  const std::string deep(5'000'000, '[');
  // The enclosing object counts as one level. At top level the 65th bracket is at column 65. After
  // the 9 characters of {"extra":, the bracket at column 9 + 64 = 73 is the 65th level, so a
  // skipped member is held to the same limit.
  const std::pair<std::string, std::string> cases[] = {
      {deep, "values nested more than 64 deep at line 1, column 65"},
      {R"({"extra":)" + deep, "values nested more than 64 deep at line 1, column 73"},
  };
  for (const auto& [text, error] : cases) {
    auto read = parse_settings_json(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), error);
  }
  // The object plus 63 arrays make exactly 64 levels, which is accepted.
  std::string nested_64 = std::string(63, '[') + std::string(63, ']');
  EXPECT_TRUE(parse_settings_json("{\"extra\":" + nested_64 + "}").has_value());
}

TEST(SettingsReading, ArrayOfMoreThanTheKeysFails) {
  // Twenty-three values, one per written key in order, each of the type that key takes; a 24th
  // value is refused with a message naming the limit.
  std::string text = R"(["",""," ","",)";
  text += R"("editor",true,true,false,"p","",true,"","",false,"#000000",3,true,true,0,"","","","")";
  ASSERT_TRUE(parse_settings_json(text + "]").has_value());
  auto read = parse_settings_json(text + ",\"\"]");
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().find("at most 23"), std::string::npos) << read.error();
}

TEST(SettingsReading, FileErrorsGiveLineAndColumn) {
  auto text_value = parse_settings_json("{\n  \"mic\": \"yes\"\n}");
  ASSERT_FALSE(text_value.has_value());
  EXPECT_NE(text_value.error().find("at line 2, column 14"), std::string::npos)
      << text_value.error();

  // The parser reads one byte past a number; the position still points at its last digit.
  auto number = parse_settings_json("{\n \"annotationStroke\": 300\n}");
  ASSERT_FALSE(number.has_value());
  EXPECT_NE(number.error().find("at line 2, column 24"), std::string::npos) << number.error();

  auto repeated = parse_settings_json("{\"mic\":true,\n\"mic\":true}");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_NE(repeated.error().find("at line 2, column 5"), std::string::npos) << repeated.error();

  // Only the line is checked for malformed text.
  auto malformed = parse_settings_json("{\n  \"mic\": tru }");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_NE(malformed.error().find("line 2"), std::string::npos) << malformed.error();
}

TEST(SettingsReading, ValueMembersAreCheckedInNameOrder) {
  // nlohmann::json keeps object members in name order, so "autostart" is checked before "mic"
  // although "mic" comes first in the text, and its error is the one reported.
  auto read = settings_from_value(nlohmann::json::parse(R"({"mic":"x","autostart":"y"})"));
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().find("\"autostart\""), std::string::npos) << read.error();

  // The array's second element 1 lands on fullscreenHotkey, which takes a text; a bare number is
  // neither an object nor an array.
  EXPECT_FALSE(settings_from_value(nlohmann::json::array({"a", 1})).has_value());
  EXPECT_FALSE(settings_from_value(nlohmann::json(5)).has_value());
  // Integers built in code are signed JSON integers; non-negative ones are fine.
  auto stroke = settings_from_value(nlohmann::json{{"annotationStroke", 4}});
  ASSERT_TRUE(stroke.has_value());
  EXPECT_EQ(stroke->annotation_stroke, 4);
}

TEST(SettingsWriting, DefaultRecordCompact) {
  // The compact form has no spaces and lists all 23 keys in the fixed order that array reading
  // also follows. Its values are the raw defaults, including an empty saveDir before
  // normalisation.
  EXPECT_EQ(settings_to_json(default_settings()),
            R"({"hotkey":"CmdOrCtrl+Shift+A","fullscreenHotkey":"","recordHotkey":"",)"
            R"("saveDir":"","afterCapture":"editor","copyOnSave":true,"autostart":true,)"
            R"("cliTriggers":false,"filePrefix":"Brimlow","ffmpegPath":"","mic":true,)"
            R"("micDevice":"","micDeviceName":"","welcomeShown":false,)"
            R"("annotationColor":"#ff3b30","annotationStroke":3,"checkUpdates":true,)"
            R"("autoUpdate":true,"updateCheckedAt":0,"updateAvailable":"","lastVersion":"",)"
            R"("uploadServer":"https://share.brimlow.app","installId":""})");
}

TEST(SettingsWriting, TextEscapes) {
  const struct {
    std::string text;
    std::string written;
  } cases[] = {
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"\x01\x1f", R"(\u0001\u001f)"},
      {"\xC3\xA9/\x7f", "\xC3\xA9/\x7f"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},  // not UTF-8: replaced, never a failure
  };
  for (const auto& c : cases) {
    Settings settings = default_settings();
    settings.hotkey = c.text;
    EXPECT_NE(settings_to_json(settings).find("{\"hotkey\":\"" + c.written + "\","),
              std::string::npos)
        << c.written;
  }
}

TEST(SettingsWriting, FileFormLayout) {
  // The file form puts each member on its own line, indented by two spaces, with a space after the
  // colon.
  const std::string text = settings_to_file_text(default_settings());
  EXPECT_TRUE(text.starts_with("{\n  \"hotkey\": \"CmdOrCtrl+Shift+A\",\n")) << text;
  EXPECT_TRUE(text.ends_with("\n  \"installId\": \"\"\n}")) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // Counts newlines: one after the opening brace and one after each of the 23 members gives 24,
  // and every line but the closing brace must start with two spaces and a quote.
  std::size_t lines = 0;
  for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
    ++lines;
    if (at + 1 < text.size() && text[at + 1] != '}') {
      EXPECT_EQ(text.compare(at + 1, 3, "  \""), 0) << "line " << lines;
    }
  }
  EXPECT_EQ(lines, 24u);
}

TEST(SettingsWriting, RoundTrips) {
  // Every one of the 23 fields is set away from its default. Quotes, a control byte, a backslash,
  // spaces and the largest 64-bit timestamp are used, so a field lost or altered by any of the
  // three write-and-read pairs shows.
  Settings settings;
  settings.hotkey = "Alt+\"Q\"";
  settings.fullscreen_hotkey = "F1";
  settings.record_hotkey = "\x01";
  settings.save_dir = " /home/\xC3\xA9/shots ";
  settings.after_capture = AfterCapture::kClipboard;
  settings.copy_on_save = false;
  settings.autostart = false;
  settings.cli_triggers = true;
  settings.file_prefix = "p";
  settings.ffmpeg_path = "/usr/bin/ffmpeg";
  settings.mic = false;
  settings.mic_device = "id";
  settings.mic_device_name = "name\\";
  settings.welcome_shown = true;
  settings.annotation_color = "#000000";
  settings.annotation_stroke = 255;
  settings.check_updates = false;
  settings.auto_update = false;
  settings.update_checked_at = 18446744073709551615u;
  settings.update_available = "2.0.0";
  settings.last_version = "1.2.1";
  settings.upload_server = "http://localhost:3000";
  settings.install_id = "abc";

  EXPECT_EQ(parse_settings_json(settings_to_json(settings)), settings);
  EXPECT_EQ(parse_settings_json(settings_to_file_text(settings)), settings);
  EXPECT_EQ(settings_from_value(settings_to_value(settings)), settings);
}

}  // namespace
}  // namespace brimlow::settings
