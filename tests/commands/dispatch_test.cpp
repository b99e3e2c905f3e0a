// Finding commands by name, reading their arguments, raw bodies, and where they run.

#include "commands/dispatch.hpp"

#include <atomic>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "capture/state.hpp"
#include "commands/arguments.hpp"
#include "commands/command_fixture.hpp"
#include "commands/recording_request.hpp"
#include "share/share.hpp"

namespace brimlow::commands::test {
namespace {

using shell::ErrorStatus;
using shell::Reply;
using Bytes = std::vector<std::uint8_t>;

// The pages' command list, written out independently of the dispatch table.
const std::vector<std::string> kAllCommands{"debug_log",
                                            "debug_options",
                                            "platform_info",
                                            "request_screen_permission",
                                            "open_screen_permission_settings",
                                            "open_mic_permission_settings",
                                            "audio_inputs",
                                            "start_capture",
                                            "start_fullscreen_capture",
                                            "cancel_capture",
                                            "overlay_info",
                                            "overlay_pixels",
                                            "overlay_ready",
                                            "finish_region",
                                            "begin_annotation",
                                            "save_png_as",
                                            "edit_png",
                                            "pending_image",
                                            "save_png",
                                            "copy_png",
                                            "start_record_region",
                                            "start_record_fullscreen",
                                            "start_recording",
                                            "stop_recording",
                                            "stop_recording_copy",
                                            "stop_recording_upload",
                                            "cancel_recording",
                                            "recording_status",
                                            "get_settings",
                                            "update_settings",
                                            "welcome_ready",
                                            "dismiss_welcome",
                                            "default_save_dir",
                                            "open_save_dir",
                                            "show_settings",
                                            "update_status",
                                            "check_for_updates",
                                            "install_update",
                                            "dismiss_update",
                                            "update_ready",
                                            "upload_png",
                                            "share_history",
                                            "delete_share",
                                            "copy_share_link",
                                            "reset_install_id",
                                            "share_notice",
                                            "share_ready",
                                            "share_engaged",
                                            "dismiss_share",
                                            "fit_share_notice",
                                            "quit"};

// These commands answer from a separate task after their handler returns; every other command in
// kAllCommands is expected to answer on the calling thread before its handler returns.
const std::set<std::string> kTaskCommands{"overlay_pixels", "finish_region",     "save_png_as",
                                          "edit_png",       "check_for_updates", "upload_png",
                                          "delete_share"};

// True only for the error the dispatch gives when no command matches the name.
bool not_found(const Reply& reply) {
  return reply.kind == Reply::Kind::kError && reply.status == ErrorStatus::kNotFound;
}

class Dispatch : public CommandTest {};

TEST_F(Dispatch, EveryCommandOfThePagesIsHandled) {
  // Checking both the count and the number of distinct names means a duplicated entry cannot hide
  // a missing one.
  ASSERT_EQ(kAllCommands.size(), 51u);
  ASSERT_EQ(std::set<std::string>(kAllCommands.begin(), kAllCommands.end()).size(), 51u);
  for (const std::string& name : kAllCommands) {
    // Only that the name resolves is checked; the command itself may still refuse the empty object
    // body.
    EXPECT_FALSE(not_found(call(name))) << name;
  }
}

TEST_F(Dispatch, NamesMatchOnlyWhole) {
  // Case changes, surrounding whitespace, a shortened name, a trailing newline, the empty name and
  // a shell:-prefixed name must all miss.
  for (const std::string name : {"Quit", "quit ", " quit", "QUIT", "qui", "quit\n", "get_Settings",
                                 "getSettings", "get_settings ", "", "shell:quit"}) {
    EXPECT_TRUE(not_found(call(name))) << '"' << name << '"';
  }
  // Having no exit code before quit also shows that none of the near names above triggered it;
  // quit then answers null and sets exit code 0.
  EXPECT_FALSE(app_->exit_code());
  Reply quit = call("quit");
  EXPECT_EQ(quit.kind, Reply::Kind::kJson);
  EXPECT_EQ(quit.json, "null");
  EXPECT_EQ(app_->exit_code(), 0);
}

// One bad call: the command, the body sent, and the argument name the refusal must mention.
struct Refusal {
  std::string command;
  shell::InvokeBody body;
  std::string argument;
};

TEST_F(Dispatch, BadArgumentsAreRefusedNamingCommandAndArgument) {
  // The refusals cover negative, fractional, string, missing and null ids, 4294967296 (one past
  // the largest 32-bit value), raw bodies where JSON arguments are needed, heights below zero or
  // of 1e6, and anchors with three fields, three elements or text.
  const std::vector<Refusal> cases{
      {"overlay_info", nlohmann::json{{"monitorId", -1}}, "monitorId"},
      {"overlay_info", nlohmann::json{{"monitorId", 1.5}}, "monitorId"},
      {"overlay_info", nlohmann::json{{"monitorId", 4294967296ull}}, "monitorId"},
      {"overlay_info", nlohmann::json{{"monitorId", "1"}}, "monitorId"},
      {"overlay_info", nlohmann::json::object(), "monitorId"},
      {"overlay_info", Bytes{1, 2, 3}, "monitorId"},
      {"begin_annotation", nlohmann::json{{"monitorId", nullptr}}, "monitorId"},
      {"debug_log", nlohmann::json{{"message", 5}}, "message"},
      {"update_settings", nlohmann::json{{"patch", nlohmann::json::array()}}, "patch"},
      {"update_settings", Bytes{}, "patch"},
      {"copy_share_link", nlohmann::json{{"id", 7}}, "id"},
      {"delete_share", nlohmann::json{{"id", nullptr}}, "id"},
      {"dismiss_share", nlohmann::json::object(), "ids"},
      {"dismiss_share", nlohmann::json{{"ids", "u1"}}, "ids"},
      {"dismiss_share", nlohmann::json{{"ids", {"u1", 2}}}, "ids"},
      {"dismiss_share", Bytes{}, "ids"},
      {"fit_share_notice", nlohmann::json::object(), "height"},
      {"fit_share_notice", nlohmann::json{{"height", "400"}}, "height"},
      {"fit_share_notice", nlohmann::json{{"height", nullptr}}, "height"},
      {"fit_share_notice", nlohmann::json{{"height", -1}}, "height"},
      {"fit_share_notice", nlohmann::json{{"height", 1e6}}, "height"},
      {"fit_share_notice", Bytes{}, "height"},
      {"stop_recording_upload", nlohmann::json{{"anchor", {{"x", 1}, {"y", 2}, {"width", 3}}}},
       "anchor"},
      {"stop_recording_upload", nlohmann::json{{"anchor", {1, 2, 3}}}, "anchor"},
      {"stop_recording_upload", nlohmann::json{{"anchor", "1,2,3,4"}}, "anchor"},
  };
  for (const Refusal& c : cases) {
    Reply reply = call(c.command, c.body);
    SCOPED_TRACE(c.command + " " + reply.json);
    // ASSERT ends the test at the first case that is not an error, and the trace shows that
    // command and its reply.
    ASSERT_EQ(reply.kind, Reply::Kind::kError);
    EXPECT_EQ(reply.status, ErrorStatus::kBadRequest);
    // A plain text, also for delete_share, whose own failures are share-error objects.
    nlohmann::json value = reply_value(reply);
    ASSERT_TRUE(value.is_string());
    const std::string text = value.get<std::string>();
    // The plain-text message must name both the command and the argument that failed.
    EXPECT_NE(text.find(c.command), std::string::npos);
    EXPECT_NE(text.find(c.argument), std::string::npos);
  }
}

// Both ends of the 32-bit range pass, as does an id with unrelated extra members.
TEST_F(Dispatch, ArgumentsWithinRangeReachTheCommand) {
  // The capture area answers for itself (it has no session here): the decoding let them through.
  for (const char* args : {R"({"monitorId":0})", R"({"monitorId":4294967295})",
                           R"({"monitorId":7,"unrelated":[1,2]})"}) {
    Reply reply = call_json("overlay_ready", args);
    EXPECT_NE(reply.status, ErrorStatus::kBadRequest) << args << " " << reply.json;
  }
  // An anchor may be null, absent or a four-number array; each reaches the command, which answers
  // null.
  EXPECT_EQ(call_json("stop_recording_upload", R"({"anchor":null})").json, "null");
  EXPECT_EQ(call_json("stop_recording_upload", R"({"anchor":[1,2,3,4]})").json, "null");
  EXPECT_EQ(call_json("stop_recording_upload", "{}").json, "null");
}

// Even a valid height is forbidden from the main, settings and editor windows; from the share
// window, a fractional 400.5 is accepted.
TEST_F(Dispatch, OnlyTheShareNoticesOwnPageSizesItsWindow) {
  for (const char* label : {"main", "settings", "editor"}) {
    Reply reply = call("fit_share_notice", nlohmann::json{{"height", 400}}, label);
    EXPECT_EQ(reply.kind, Reply::Kind::kError) << label;
    EXPECT_EQ(reply.status, ErrorStatus::kForbidden) << label;
  }
  EXPECT_EQ(call("fit_share_notice", nlohmann::json{{"height", 400.5}}, "share").json, "null");
}

// Commands without arguments ignore extra members and raw bodies, so each reply equals the one for
// a plain call; platform_info keeps its own os despite an os member.
TEST_F(Dispatch, UnrelatedMembersAndRawBodiesDoNotDisturbCommandsWithoutArguments) {
  const std::string plain = call("get_settings").json;
  EXPECT_EQ(call_json("get_settings", R"({"patch":{"mic":false},"x":1})").json, plain);
  EXPECT_EQ(call("get_settings", Bytes{1, 2}).json, plain);
  EXPECT_EQ(call_json("platform_info", R"({"os":"other"})").json, call("platform_info").json);
}

// A JSON body is refused with plain text by the four image commands, while upload_png wraps the
// same message in a share-error object with code invalid_request.
TEST_F(Dispatch, ImageCommandsTakeOnlyARawBody) {
  for (const char* command : {"save_png", "copy_png", "edit_png", "save_png_as"}) {
    Reply reply = call(command, nlohmann::json::object());
    EXPECT_EQ(reply.status, ErrorStatus::kBadRequest) << command;
    EXPECT_EQ(reply_value(reply), "expected a binary body") << command;
    // An empty raw body is passed on as it is, to the capture area.
    Reply empty = call(command, Bytes{});
    // A different reply shows that the empty raw body passed the body-kind check.
    EXPECT_NE(reply_value(empty), "expected a binary body") << command;
  }
  Reply upload = call("upload_png", nlohmann::json{{"anchor", {1, 2, 3, 4}}});
  ASSERT_EQ(upload.kind, Reply::Kind::kError);
  EXPECT_EQ(reply_value(upload),
            (nlohmann::json{{"code", "invalid_request"}, {"message", "expected a binary body"}}));
}

TEST_F(Dispatch, ADrawingHeaderIsCheckedBeforeAnyWork) {
  const std::string good =
      R"({"monitorId":7,"session":3,"crop":{"x":0,"y":0,"width":4,"height":4},)"
      R"("layer":{"x":0,"y":0,"width":0,"height":0}})";
  // The refused headers include text that is not JSON, a repeated monitorId key, and a layer of 5
  // by 1 where the good header has 0 by 0.
  const std::string bad[] = {
      "not json",
      R"({"monitorId":7,"monitorId":8,"session":3,"crop":{"x":0,"y":0,"width":4,"height":4},)"
      R"("layer":{"x":0,"y":0,"width":0,"height":0}})",
      R"({"monitorId":7,"session":3,"crop":{"x":0,"y":0,"width":4,"height":4},)"
      R"("layer":{"x":0,"y":0,"width":5,"height":1}})",
      "{\"monitorId\":\"\xc3\xa9\"}",
  };
  for (const char* command : {"save_png", "copy_png", "edit_png", "save_png_as", "upload_png"}) {
    for (const std::string& header : bad) {
      // Each bad header is refused as a bad request by every one of the five image commands, even
      // with an empty body.
      Reply reply = call(command, Bytes{}, "main", {{"x-brimlow-layer", header}});
      EXPECT_EQ(reply.status, ErrorStatus::kBadRequest) << command << " " << header;
    }
    // Well formed, but no capture session runs.
    Reply reply = call(command, Bytes{}, "main", {{"x-brimlow-layer", good}});
    // The good header passes every check, so the command runs and then fails for lack of a
    // session; upload_png puts that text under message, and the others reply it as a plain string.
    EXPECT_EQ(reply.status, ErrorStatus::kFailed) << command;
    const nlohmann::json value = reply_value(reply);
    EXPECT_EQ(value.is_object() ? value["message"] : value, "capture session expired") << command;
  }
}

// The shell runs check_invoke before it reads a body, handing it an empty one of the kind the
// Content-Type names: a refused call never has its body read.
TEST_F(Dispatch, NamesAndHeadersAreCheckedBeforeTheBodyIsRead) {
  const std::string drawing =
      R"({"monitorId":7,"session":3,"crop":{"x":0,"y":0,"width":4,"height":4},)"
      R"("layer":{"x":0,"y":0,"width":0,"height":0}})";
  struct Case {
    std::string command;
    bool raw;  // application/octet-stream, else application/json
    shell::Headers headers;
    // The status expected from the check, or nullopt when the call must be let through.
    std::optional<ErrorStatus> refused;
    nlohmann::json value;  // of the refusal
  } cases[] = {
      {"no_such_command", true, {}, ErrorStatus::kNotFound, "command no_such_command not found"},
      {"Quit", false, {}, ErrorStatus::kNotFound, "command Quit not found"},
      {"shell:quit", false, {}, ErrorStatus::kNotFound, "command shell:quit not found"},
      {"save_png", false, {}, ErrorStatus::kBadRequest, "expected a binary body"},
      {"edit_png",
       true,
       {{"x-brimlow-layer", "not json"}},
       ErrorStatus::kBadRequest,
       "invalid argument x-brimlow-layer of command edit_png: expected JSON"},
      {"copy_png",
       true,
       {{"x-brimlow-rgba", "0x1"}},
       ErrorStatus::kBadRequest,
       "invalid argument x-brimlow-rgba of command copy_png: expected WIDTHxHEIGHT, each from 1 "
       "to 32768"},
      {"copy_png", false, {{"x-brimlow-rgba", "2x2"}}, ErrorStatus::kBadRequest,
       "expected a binary body"},
      {"upload_png", false, {}, ErrorStatus::kBadRequest,
       nlohmann::json{{"code", "invalid_request"}, {"message", "expected a binary body"}}},
      // Let through: their bodies are read and the commands run.
      {"save_png_as", true, {{"x-brimlow-layer", drawing}}, std::nullopt, nullptr},
      {"copy_png", true, {{"x-brimlow-rgba", "2x2"}}, std::nullopt, nullptr},
      {"upload_png", true, {{"x-brimlow-anchor", "not json"}}, std::nullopt, nullptr},
      {"get_settings", true, {}, std::nullopt, nullptr},
      {"delete_share", false, {}, std::nullopt, nullptr},
  };
  // Each case builds an invocation by hand, with an empty body of the chosen kind, and passes it
  // to check_invoke alone; no handler runs, so any answer comes from the check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Filled only if the check answers.
    std::optional<Reply> answer;
    shell::Invoke invoke{c.command,
                         c.raw ? shell::InvokeBody(Bytes{}) : shell::InvokeBody(nlohmann::json::object()),
                         c.headers, shell::Window(*app_, "main"),
                         shell::Responder([&](Reply reply) { answer = std::move(reply); })};
    // check_invoke answers refusals through the responder before it returns.
    check_invoke(invoke);
    if (!c.refused) {
      // Let-through calls must leave the responder unanswered, since answering is left to the
      // handler.
      EXPECT_FALSE(invoke.responder.answered());
      continue;
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, *c.refused);
    EXPECT_EQ(reply_value(*answer), c.value);
  }

  // Raw rows whose length does not match their size are the page's error, not the command's.
  Reply short_rows = call("copy_png", Bytes(15), "main", {{"x-brimlow-rgba", "2x2"}});
  // A 2x2 RGBA body needs 2 x 2 x 4 = 16 bytes; 15 are sent, so the call is refused as a bad
  // request naming the header.
  EXPECT_EQ(short_rows.status, ErrorStatus::kBadRequest);
  EXPECT_EQ(reply_value(short_rows),
            "invalid argument x-brimlow-rgba of command copy_png: the body has 15 bytes, not 2 x 2 "
            "x 4");
}

TEST_F(Dispatch, AsynchronousCommandsAnswerFromATaskAfterTheHandlerReturned) {
  for (const std::string& name : kAllCommands) {
    if (name == "quit") continue;
    struct Seen {
      std::promise<std::thread::id> answered_on;
      std::atomic<bool> handler_returned{false};
      std::atomic<bool> answered_before_return{false};
    };
    // The record is held through a shared_ptr captured by the responder, so it outlives this
    // iteration whenever the answer comes.
    auto seen = std::make_shared<Seen>();
    auto answer = seen->answered_on.get_future();
    shell::InvokeBody body = nlohmann::json::object();
    // These commands get bodies of the kind or shape they expect.
    if (name == "upload_png" || name == "edit_png" || name == "save_png_as") body = Bytes{1};
    if (name == "delete_share") body = nlohmann::json{{"id", "abc"}};
    if (name == "finish_region") body = nlohmann::json{{"region", {0, 0, 0, 1, 1}}};
    shell::Invoke invoke{
        name, std::move(body), {}, shell::Window(*app_, "main"), shell::Responder([seen](Reply) {
          // handler_returned is still false only while invoke_handler runs, so this records an
          // answer given synchronously.
          if (!seen->handler_returned) seen->answered_before_return = true;
          seen->answered_on.set_value(std::this_thread::get_id());
        })};
    // The handler is called directly here and must return true for every command.
    ASSERT_TRUE(invoke_handler(invoke)) << name;
    seen->handler_returned = true;
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
    // An answer on another thread marks a task command; all others must have answered before the
    // handler returned.
    const bool on_task = answer.get() != std::this_thread::get_id();
    EXPECT_EQ(on_task, kTaskCommands.contains(name)) << name;
    if (!on_task) {
      EXPECT_TRUE(seen->answered_before_return) << name;
    }
  }
}

// With the window at (100, 50) and scale 2, the stored anchor is the window position plus the page
// offset: 100 + 10 = 110 and 50 + 20.5 = 70.5, with width and height unchanged, so the scale
// factor does not enter it.
TEST_F(Dispatch, StopAndUploadStoresTheAnchorInScreenCoordinates) {
  shell::WindowConfig recorder;
  recorder.label = "recorder";
  recorder.x = 100;
  recorder.y = 50;
  ASSERT_TRUE(app_->create_window(recorder));
  app_->set_scale_factor(2);  // the page area sits at physical (200, 100)
  // Copies pending_anchor while holding anchor_mutex.
  auto pending = [&] {
    auto& state = app_->state<share::ShareState>();
    std::lock_guard lock(state.anchor_mutex);
    return state.pending_anchor;
  };

  call_json("stop_recording_upload", R"({"anchor":{"x":10,"y":20.5,"width":30,"height":40}})",
            "recorder");
  auto stored = pending();
  ASSERT_TRUE(stored);
  EXPECT_DOUBLE_EQ(stored->x, 110);
  EXPECT_DOUBLE_EQ(stored->y, 70.5);
  EXPECT_DOUBLE_EQ(stored->width, 30);
  EXPECT_DOUBLE_EQ(stored->height, 40);

  // Without an anchor, and with one that cannot be placed, the old one is cleared.
  for (const char* args : {"{}", R"({"anchor":[0,0,-1,10]})"}) {
    share::set_pending_anchor(*app_, util::Anchor{1, 2, 3, 4});
    call_json("stop_recording_upload", args, "recorder");
    EXPECT_FALSE(pending()) << args;
  }
}

TEST_F(Dispatch, ACancelNamingAnOlderSessionLeavesTheCurrentOneRunning) {
  auto& capture = app_->state<capture::AppState>();
  // Session 5 is current and active; each cancel is matched against this counter.
  capture.session_counter = 5;
  capture.active = true;

  // Cancelling the older session 4 still succeeds but leaves session 5 running.
  EXPECT_EQ(call_json("cancel_capture", R"({"session":4})").kind, Reply::Kind::kJson);
  EXPECT_TRUE(capture.active);
  // A session given as a string is refused before it can end anything.
  EXPECT_EQ(call_json("cancel_capture", R"({"session":"5"})").status, ErrorStatus::kBadRequest);
  EXPECT_TRUE(capture.active);
  call_json("cancel_capture", R"({"session":5})");
  EXPECT_FALSE(capture.active);

  capture.active = true;  // without a session any cancel ends the current one
  call_json("cancel_capture", R"({"session":null})");
  EXPECT_FALSE(capture.active);
}

// An anchor header is either an object with x, y, width and height as numbers, in any order and
// with extra members allowed, or a four-number array; surrounding whitespace is fine, while a
// repeated key, a wrong count, trailing text, null or an empty value reads as nothing.
TEST(AnchorHeader, ReadsOneRectangleOrNothing) {
  struct Case {
    const char* value;
    std::optional<util::Anchor> expected;
  };
  const util::Anchor a{12, 40.5, 90, 28};
  const std::vector<Case> cases{
      {R"({"x":12,"y":40.5,"width":90,"height":28})", a},
      {" [12, 40.5, 90, 28]\t", a},
      {R"({"height":28,"width":90,"y":40.5,"x":12,"label":"\u00e9"})", a},
      {R"({"x":12,"y":40.5,"width":90})", std::nullopt},
      {R"({"x":12,"x":13,"y":40.5,"width":90,"height":28})", std::nullopt},
      {R"({"x":"12","y":40.5,"width":90,"height":28})", std::nullopt},
      {"[12, 40.5, 90]", std::nullopt},
      {"[12, 40.5, 90, 28, 1]", std::nullopt},
      {"[12, 40.5, 90, 28] x", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{\"x\":12,\"y\":40.5,\"width\":90,\"height\":28,\"l\":\"\xc3\xa9\"}", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = anchor_header(shell::Headers{{"x-brimlow-anchor", c.value}});
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.value;
    if (!read) continue;
    EXPECT_EQ(read->x, c.expected->x) << c.value;
    EXPECT_EQ(read->y, c.expected->y) << c.value;
    EXPECT_EQ(read->width, c.expected->width) << c.value;
    EXPECT_EQ(read->height, c.expected->height) << c.value;
  }
  // No header at all also reads as nothing.
  EXPECT_FALSE(anchor_header({}));
}

// Only WIDTHxHEIGHT is read, with a lower-case x, plain decimal sides from 1 to 32768 and nothing
// around them; 0, 32769, a sign, a space, an upper-case X, a third side or an overflowing
// 99999999999 give nothing.
TEST(ImageSizeHeader, TakesOnlyTwoDecimalSidesWithinBounds) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  const std::vector<std::pair<const char*, std::optional<Size>>> cases{
      {"3840x2160", Size{3840, 2160}},
      {"1x1", Size{1, 1}},
      {"32768x1", Size{32768, 1}},
      {"32769x1", std::nullopt},
      {"0x5", std::nullopt},
      {"5x", std::nullopt},
      {"x5", std::nullopt},
      {"5X5", std::nullopt},
      {" 5x5", std::nullopt},
      {"+5x5", std::nullopt},
      {"5x5x5", std::nullopt},
      {"99999999999x1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    auto size = parse_image_size(text);
    ASSERT_EQ(size.has_value(), expected.has_value()) << text;
    if (size) {
      EXPECT_EQ(*size, *expected) << text;
    }
  }
}

// Positions and sizes are divided by the monitor scale: at 2, 100 and 640 become 50 and 320; at
// 1.5, 201 becomes 134; scales below 0.1, and NaN, act as 0.1, so 1, 2, 3, 4 become 10, 20, 30,
// 40.
TEST(RecordRequest, DividesTheRegionByTheMonitorScale) {
  struct Case {
    float scale;
    capture::Region region;
    double x, y, width, height;
  };
  const std::vector<Case> cases{
      {2.0f, {1, 100, 50, 640, 360}, 50, 25, 320, 180},
      {1.5f, {1, 0, 0, 301, 201}, 0, 0, 301 / 1.5, 134},
      {0.05f, {1, 1, 2, 3, 4}, 10, 20, 30, 40},  // at least 0.1
      {std::numeric_limits<float>::quiet_NaN(), {1, 1, 2, 3, 4}, 10, 20, 30, 40},
  };
  for (const Case& c : cases) {
    capture::MonitorInfo monitor;
    monitor.id = 1;
    monitor.scale = c.scale;
    record::RecordRequest request = record_request(monitor, c.region);
    EXPECT_EQ(request.monitor.id, 1u);
    EXPECT_DOUBLE_EQ(request.x, c.x) << c.scale;
    EXPECT_DOUBLE_EQ(request.y, c.y) << c.scale;
    EXPECT_DOUBLE_EQ(request.width, c.width) << c.scale;
    EXPECT_DOUBLE_EQ(request.height, c.height) << c.scale;
  }
}

}  // namespace
}  // namespace brimlow::commands::test
