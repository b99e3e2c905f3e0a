// The application handle without a display: windows, events, replies and the exit policy.

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "lib/run_event.hpp"
#include "shell/app.hpp"

namespace brimlow::shell {
namespace {

using nlohmann::json;

WindowConfig config(const char* label) {
  WindowConfig c;
  c.label = label;
  c.visible = false;
  return c;
}

// The second "main" is refused as a duplicate label, and "bad label" is refused for its space. The
// position is set before the scale factor yet reads back scaled, so inner_position uses the factor
// in force when it is asked: x 10.5 at factor 2 gives 21. After destroy the label is gone, and the
// handle still held in w fails its actions.
TEST(MemoryAppTest, WindowsAreFoundByLabelAndActedOn) {
  MemoryApp app(std::filesystem::path("/tmp"));
  ASSERT_TRUE(app.create_window(config("main")));
  EXPECT_FALSE(app.create_window(config("main")));
  EXPECT_FALSE(app.create_window(config("bad label")));
  auto w = app.get_window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->is_visible(), false);
  ASSERT_TRUE(w->set_position({10.5, 20}));
  app.set_scale_factor(2);
  EXPECT_EQ(w->inner_position()->x, 21);
  ASSERT_TRUE(w->show());
  EXPECT_EQ(w->is_visible(), true);
  ASSERT_TRUE(w->destroy());
  EXPECT_FALSE(app.get_window("main"));
  EXPECT_FALSE(w->show());
}

// The handler logs each event as label and kind cast to int. Main's close request is prevented, so
// main stays and logs only "main:0". Editor's close goes ahead, and editor logs one more event
// after its request.
TEST(MemoryAppTest, CloseGoesThroughTheWindowEventHandler) {
  MemoryApp app(std::filesystem::path("/tmp"));
  std::vector<std::string> seen;
  app.set_window_event_handler([&](const Window& w, WindowEvent& e) {
    seen.push_back(w.label() + ":" + std::to_string(static_cast<int>(e.kind)));
    if (w.label() == "main" && e.kind == WindowEvent::Kind::kCloseRequested) e.prevent_close();
  });
  app.set_run_event_handler(lib::on_run_event);
  app.create_window(config("main"));
  app.create_window(config("editor"));
  app.get_window("main")->close();
  EXPECT_TRUE(app.has_window("main"));
  app.get_window("editor")->close();
  EXPECT_FALSE(app.has_window("editor"));
  EXPECT_EQ(seen, (std::vector<std::string>{"main:0", "editor:0", "editor:1"}));

  // The last window gone: the shell asks to exit without a code, and the program refuses.
  app.get_window("main")->destroy();
  // The request made when the last window went was refused, so no exit code is recorded. Only the
  // explicit exit(0) records one.
  EXPECT_EQ(app.exit_code(), std::nullopt);
  app.exit(0);
  EXPECT_EQ(app.exit_code(), 0);
  // Here a restart is only counted: the test goes on in the same process.
  app.restart();
  EXPECT_EQ(app.restart_count(), 1);
}

// Both the event name and the payload are checked. The payload is JSON text, so "null" and a
// quoted string are valid, while a space in the name or unparsable text is refused. Refused events
// are not recorded, so only two of the four appear, in send order. emit leaves the target empty;
// emit_to stores the label.
TEST(MemoryAppTest, EventsAreCheckedAndRecorded) {
  MemoryApp app(std::filesystem::path("/tmp"));
  EXPECT_TRUE(app.emit("capture-done", R"("clipboard")"));
  EXPECT_TRUE(app.emit_to("overlay-1", "capture:start", "null"));
  EXPECT_FALSE(app.emit("capture done", "null"));
  EXPECT_FALSE(app.emit("x", "{not json"));
  const auto events = app.sent_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, std::nullopt);
  EXPECT_EQ(events[1].target, "overlay-1");
  EXPECT_EQ(events[1].name, "capture:start");
}

TEST(MemoryAppTest, BackdropsAreCheckedRecordedAndReleased) {
  MemoryApp app(std::filesystem::path("/tmp"));
  WindowConfig overlay = config("overlay-1");
  overlay.native_backdrop = true;
  ASSERT_TRUE(app.create_window(overlay));
  ASSERT_TRUE(app.create_window(config("main")));
  // 4 by 3 pixels at 4 bytes each is 48 bytes, so a row of 4 pixels needs a stride of at least 16.
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(4 * 3 * 4);
  std::weak_ptr<std::vector<std::uint8_t>> watched = pixels;
  Backdrop good{4, 3, 16, pixels->data(), pixels};

  // Copies the window handle, which acts on the window by its label for the rest of the test.
  auto w = *app.get_window("overlay-1");
  ASSERT_TRUE(w.set_backdrop(good));
  // The record points at the caller's own buffer.
  EXPECT_EQ(app.window_record("overlay-1")->backdrop->bgrx, pixels->data());
  EXPECT_FALSE(app.get_window("main")->set_backdrop(good));  // not a backdrop window
  for (Backdrop bad :
       {Backdrop{4, 3, 15, pixels->data(), pixels},  // row shorter than 4 pixels
        Backdrop{4, 3, 18, pixels->data(), pixels},  // not whole words
        Backdrop{0, 3, 16, pixels->data(), pixels}, Backdrop{4, 3, 16, nullptr, pixels},
        Backdrop{4, 3, 16, pixels->data(), pixels, 1.5},  // dimming beyond black
        Backdrop{4, 3, 16, pixels->data(), pixels, std::nan("")}}) {
    // Each refusal leaves the backdrop set before it in place, as the check below confirms.
    EXPECT_FALSE(w.set_backdrop(bad)) << bad.width << "x" << bad.height << " / " << bad.stride;
  }
  EXPECT_EQ(app.window_record("overlay-1")->backdrop->bgrx, pixels->data());  // kept

  // Both local owners are dropped, so the window's copy of owner is the only thing keeping the
  // buffer alive. Clearing the backdrop with nullopt releases it, and the weak_ptr expires.
  pixels.reset();
  good.owner.reset();
  EXPECT_FALSE(watched.expired());  // the window holds it
  ASSERT_TRUE(w.set_backdrop(std::nullopt));
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(app.window_record("overlay-1")->backdrop, std::nullopt);
}

// A handler that returns false makes invoke answer kNotFound with the command's name in the
// message. Returning true means the handler has taken the responder, whether it answers now, later
// or never.
TEST(MemoryAppTest, CallsAreAnsweredOnceEvenFromATask) {
  MemoryApp app(std::filesystem::path("/tmp"));
  app.create_window(config("main"));
  app.set_invoke_handler([&](Invoke& call) {
    if (call.command == "async") {
      // The responder is moved into the task, so the answer comes from a pool thread after the
      // handler has returned. Of its two answers only the first counts.
      app.spawn_task([responder = std::move(call.responder)]() mutable {
        responder.resolve(json{{"from", "task"}});
        responder.reject_message(ErrorStatus::kFailed, "ignored: answered already");
      });
      return true;
    }
    if (call.command == "forgets") return true;  // takes the call and never answers
    return false;
  });
  auto async = app.invoke("async", json::object(), "main");
  auto unknown = app.invoke("QUIT", json::object(), "main");
  auto forgotten = app.invoke("forgets", json::object(), "main");
  const Reply a = async.get();
  EXPECT_EQ(a.kind, Reply::Kind::kJson);
  // A JSON reply carries its value as serialized text.
  EXPECT_EQ(a.json, R"({"from":"task"})");
  const Reply u = unknown.get();
  EXPECT_EQ(u.kind, Reply::Kind::kError);
  EXPECT_EQ(u.status, ErrorStatus::kNotFound);
  EXPECT_EQ(u.json, R"("command QUIT not found")");
  // A responder that was taken and dropped unanswered yields a kFailed reply, so get() returns
  // here instead of waiting.
  EXPECT_EQ(forgotten.get().status, ErrorStatus::kFailed);
}

}  // namespace
}  // namespace brimlow::shell
