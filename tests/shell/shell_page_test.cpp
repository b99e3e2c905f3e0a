// The desktop shell with real web views under a private X server: a test page calls commands,
// receives events and tries what it must not do; the native side records what it saw.

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "lib/run_event.hpp"
#include "platform/services.hpp"
#include "shell/desktop_app.hpp"
#include "shell/display.hpp"
#include "shell/test_assets.hpp"

namespace brimlow {
namespace {

using nlohmann::json;
using shell::ErrorStatus;

// 3 << 20 is 3,145,728, so the reply is 3,145,733 bytes.
constexpr std::size_t kBigSize = (std::size_t{3} << 20) + 5;  // over the compression threshold

// i >> 11 equals floor(i / 2048), which the page script computes to check every byte. For i =
// 2049: 14343 + 1 = 14344, and 14344 & 255 = 8. The added term keeps the sequence from repeating
// every 256 bytes.
std::uint8_t pattern_byte(std::size_t i) {
  return static_cast<std::uint8_t>((i * 7 + (i >> 11)) & 255);
}

// The inline script has no digest in the policy, so it must not run; the bootstrap test expects
// inlineRan to be false.
constexpr const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title></head>
<body><script>window.__inlineRan = true;</script><script src="/test.js"></script></body></html>)";

// Small and self-contained on purpose: the real IPC client lives with the pages.
constexpr const char* kScript = R"JS('use strict';
const B = window.__BRIMLOW__;
const events = [];
let endOfEvents;
const eventsEnded = new Promise((resolve) => { endOfEvents = resolve; });
window.__BRIMLOW_IPC__ = {
  deliver(name, target, payloadJson) {
    events.push({ name, target, payload: JSON.parse(payloadJson) });
    if (name === 'test:end') endOfEvents();
  },
};

async function call(cmd, args, headers = {}) {
  const raw = args instanceof Uint8Array;
  const response = await fetch(B.ipcBase + encodeURIComponent(cmd), {
    method: 'POST',
    headers: { 'Content-Type': raw ? 'application/octet-stream' : 'application/json', ...headers },
    body: raw ? args : JSON.stringify(args ?? {}),
  });
  const type = response.headers.get('Content-Type') || '';
  const result = { status: response.status, type };
  if (response.headers.get('X-Brimlow-Encoding') === 'deflate-strips') {
    const inflated = await inflateStrips(await response.arrayBuffer());
    result.bytes = inflated.buffer; result.strips = inflated.strips;
  } else if (type === 'application/octet-stream') {
    result.bytes = await response.arrayBuffer();
  } else {
    result.value = JSON.parse(await response.text());
  }
  return result;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const status = async (cmd, args) => (await call(cmd, args)).status;

async function mainScenario(report) {
  report.json = await call('echo', { a: 1, text: 'grüße' });
  const raw = await call('echo', new Uint8Array([0, 1, 2, 255]));
  report.raw = { status: raw.status, type: raw.type, bytes: Array.from(new Uint8Array(raw.bytes)) };
  report.anchor = await call('anchor', {}, { 'x-brimlow-anchor': '{"x":1.5,"y":2,"width":3,"height":4}' });
  report.noAnchor = await call('anchor', {});
  const big = await call('big', {});
  const bytes = new Uint8Array(big.bytes);
  let same = true;
  for (let i = 0; i < bytes.length; i++) {
    if (bytes[i] !== ((i * 7 + Math.floor(i / 2048)) & 255)) { same = false; break; }
  }
  report.big = { status: big.status, length: bytes.length, same, strips: big.strips ?? 0 };
  report.errors = {};
  for (const code of [400, 403, 500]) report.errors[code] = await call('fail', { status: code });
  report.unknown = await call('no_such_command', {});
  report.thrown = { json: await status('throw', { json: true }), other: await status('throw', {}) };
  report.later = await call('later', {});
  report.badBody = await status('echo', '[1, 2]');
  // Each with a body that is refused when read: the name or the headers answer first.
  report.early = {
    checkedJson: await call('checked', '[1, 2]'),
    checkedRaw: await call('checked', new Uint8Array([1, 2])),
    unknownOperation: await call('shell:window.minimize', '[1, 2]'),
    notGranted: await call('shell:dialog.open_folder', '[1, 2]'),
    rawToOperation: await call('shell:window.set_title', new Uint8Array([1, 2])),
  };
  report.shell = {
    setTitle: await status('shell:window.set_title', { title: 'Retitled' }),
    setTitleWithoutTitle: await status('shell:window.set_title', {}),
    setFocus: await status('shell:window.set_focus'),
    openFolderNotGranted: await status('shell:dialog.open_folder'),
    unknownOperation: await status('shell:window.minimize'),
    openOtherSite: await status('shell:opener.open_url', { url: 'https://evil.example/' }),
    openWithUserInfo: await status('shell:opener.open_url', { url: 'https://brimlow.test@evil.example/' }),
    openHttp: await status('shell:opener.open_url', { url: 'http://brimlow.test/' }),
    openSitePage: await status('shell:opener.open_url', { url: 'https://brimlow.test/docs' }),
  };
  const draft = async () => (await call('shell:window.draft')).value;
  const keep = (draft, seq) => status('shell:window.keep_draft', { draft, seq });
  const kept = { filePrefix: 'kept', mic: false };
  report.draft = {
    none: await draft(),
    keep: await keep(kept, 2),
    older: await keep({ filePrefix: 'older' }, 1),
    again: await keep({ filePrefix: 'again' }, 2),
    kept: await draft(),
    text: await keep('text', 3),
    missing: await status('shell:window.keep_draft', {}),
    tooLarge: await keep({ text: 'x'.repeat(65530) }, 3),
    huge: await call('shell:window.keep_draft', { draft: { text: 'x'.repeat(8 << 20) }, seq: 3 }),
    afterRefused: await draft(),
    drop: await keep(null, 4),
    lateAfterDrop: await keep(kept, 3),
    dropped: await draft(),
  };
  report.draft.badSeq = {};
  const badSeqs = { missing: undefined, negative: -1, fraction: 1.5, text: '4', past2to53: 2 ** 53 };
  for (const [name, seq] of Object.entries(badSeqs)) report.draft.badSeq[name] = await keep({ n: 0 }, seq);
  // Sent at once: whatever order they are answered in, the last one made is kept.
  await Promise.all(Array.from({ length: 20 }, (_, i) => keep({ n: i }, 10 + i)));
  report.draft.afterBurst = await draft();
}

async function run() {
  const report = { label: B.label, frozen: Object.isFrozen(B), ipcBase: B.ipcBase,
                   inlineRan: window.__inlineRan === true };
  try {
    if (B.label === 'main') await mainScenario(report);
    else report.shell = { setTitle: await status('shell:window.set_title', { title: 'Taken' }) };
    await call('ready_for_events', {});
    await Promise.race([eventsEnded, sleep(10000)]);
    report.events = events;
    if (B.label === 'main') {
      report.windowOpen = window.open('app://localhost/index.html') === null ? 'refused' : 'opened';
      location.href = 'https://example.invalid/';
      await sleep(800);
      report.afterNavigation = location.href;
    }
  } catch (e) {
    report.error = String(e) + ' ' + (e.stack || '');
  }
  await call('report', report);
}
run();
)JS";

// Filled in by the handlers while the shell runs, and only read by the tests after run has
// returned.
struct Observed {
  std::map<std::string, json> reports;
  std::map<std::string, std::string> titles;   // after both pages reported
  std::map<std::string, std::string> callers;  // label the shell gave each "report" call
  // One entry per run event, in order: nullopt for an exit asked without a code.
  std::vector<std::optional<int>> exit_requests;
  // Parallel to exit_requests: true when on_run_event let that exit go ahead.
  std::vector<bool> exit_requests_passed;
  // Stays -1 unless run returned.
  int exit_code = -1;
  // Empty means the shell ran. SetUp fails each test with this text otherwise.
  std::string failure;
  platform::MemoryOpener* opener = nullptr;  // owned by the application's Services
};

// The whole shell, with both pages, runs once in SetUpTestSuite. Each test then only reads what
// was recorded in seen_.
class ShellPageTest : public ::testing::Test {
 protected:
  // A display that fails to start is recorded rather than asserted, so every test fails in SetUp
  // with its message. The page script gets kInflateStripsScript appended, which supplies the
  // inflateStrips used by call(). run_shell blocks until the shell exits.
  static void SetUpTestSuite() {
    home_ = std::filesystem::temp_directory_path() /
            ("brimlow-shell-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    auto display = test::PrivateDisplay::start(home_);
    if (!display) {
      seen_.failure = display.error();
      return;
    }
    display_.emplace(std::move(*display));
    assets_ = new test::TestAssets(
        {{"/index.html", "text/html", kPage},
         {"/test.js", "text/javascript", std::string(kScript) + test::kInflateStripsScript}});
    run_shell();
  }

  // The display started in home_ is stopped before that directory is removed.
  static void TearDownTestSuite() {
    display_.reset();
    std::filesystem::remove_all(home_);
  }

  // Builds the shell, registers its handlers and the manifest, then runs the main loop to its end.
  // Each failure on the way goes to seen_.failure instead of an assertion.
  static void run_shell() {
    auto made = shell::make_desktop_app();
    if (!made) {
      seen_.failure = made.error();
      return;
    }
    std::shared_ptr<shell::DesktopApp> app = *made;
    shell::DesktopApp* a = app.get();

    // The pages' calls that they listen, answered once both have called and the events are sent:
    // a page's wait for them starts then, not while the other page still runs its scenario.
    auto listening = std::make_shared<std::vector<shell::Responder>>();
    // An unmatched command returns false, which the page sees as 404 "command … not found". The
    // listening vector is held by shared_ptr, so the responders outlive any one call.
    a->set_invoke_handler([a, listening](shell::Invoke& call) {
      const auto* args = std::get_if<json>(&call.body);
      if (call.command == "echo") {
        // A JSON request arrives as json, an octet-stream one as a byte vector. resolve_raw
        // answers with application/octet-stream.
        if (args) {
          call.responder.resolve(*args);
        } else {
          call.responder.resolve_raw(std::get<std::vector<std::uint8_t>>(call.body));
        }
      } else if (call.command == "throw") {
        // A handler's exception becomes an answer: 400 for a JSON error, else 500.
        if (args && args->contains("json")) (void)args->at("missing");
        throw std::runtime_error("the handler failed");
      } else if (call.command == "anchor") {
        auto it = call.headers.find("x-brimlow-anchor");
        // The header value goes back as a JSON string, unparsed: the page's anchor value is the
        // header text itself.
        call.responder.resolve(it == call.headers.end() ? json(nullptr) : json(it->second));
      } else if (call.command == "big") {
        std::vector<std::uint8_t> bytes(kBigSize);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = pattern_byte(i);
        call.responder.resolve_raw(std::move(bytes));
      } else if (call.command == "fail") {
        // The requested number becomes the ErrorStatus and also the HTTP status the page sees; it
        // defaults to 500.
        const int code = args ? args->value("status", 500) : 500;
        call.responder.reject_message(static_cast<ErrorStatus>(code),
                                      "failed with " + std::to_string(code));
      } else if (call.command == "later") {
        // Answered from a pool thread after the handler has returned.
        a->spawn_task(
            [responder = std::move(call.responder), label = call.window.label(), a]() mutable {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              // Run on a pool thread, so the page receives onMain false.
              responder.resolve(json{{"caller", label}, {"onMain", a->is_main_thread()}});
            });
      } else if (call.command == "ready_for_events") {
        // Each page's call is held unanswered. Once the second page has called, the events are
        // sent and then both calls are answered, so each page's 10-second wait for test:end starts
        // only then.
        listening->push_back(std::move(call.responder));
        if (listening->size() == 2) {
          a->emit("test:all", R"({"n":1})");
          a->emit_to("main", "test:mine", R"("to main")");
          // Each page should get the broadcasts and its own targeted event, but not the other
          // page's.
          a->emit_to("outsider", "test:other", R"("to outsider")");
          a->emit("test:end", "null");
          for (auto& responder : *listening) responder.resolve(nullptr);
        }
      } else if (call.command == "report") {
        // Keyed by the label the shell attached to the call, not by anything the page sent.
        seen_.reports[call.window.label()] = args ? *args : json();
        seen_.callers[call.window.label()] = call.window.label();
        call.responder.resolve(nullptr);
        // The map counts distinct labels, so finish runs once, at the second page's report.
        if (seen_.reports.size() == 2) finish(*a);
      } else {
        return false;
      }
      return true;
    });
    // Sees each call before its body is read: says what it saw, for "checked" only.
    a->set_invoke_check([](shell::Invoke& call) {
      // Runs before the body is read. Refused here, the call is answered with the body still
      // empty: JSON shows as an empty json, bytes as an empty vector.
      if (call.command != "checked") return;
      const auto* raw = std::get_if<std::vector<std::uint8_t>>(&call.body);
      const auto* args = std::get_if<json>(&call.body);
      call.responder.reject(ErrorStatus::kBadRequest,
                            json{{"raw", raw != nullptr}, {"empty", raw ? raw->empty() : args->empty()}});
    });
    a->set_run_event_handler([](shell::App& app, shell::RunEvent& event) {
      lib::on_run_event(app, event);
      seen_.exit_requests.push_back(event.exit_code);
      // Read after on_run_event, so it records that policy's decision.
      seen_.exit_requests_passed.push_back(!event.exit_prevented());
    });

    shell::AppManifest manifest;
    // No inline script is allowed, and connect-src ipc: lets the page's fetches reach the IPC
    // base.
    manifest.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self'; connect-src ipc:; "
        "object-src 'none'; base-uri 'none'";
    // Outsider matches neither pattern, so its shell operations are refused.
    manifest.capability.windows = {"main", "overlay-*"};
    // window.minimize is listed yet answered 403, so a permission grants only an operation the
    // shell has. dialog.open_folder is not listed.
    manifest.capability.permissions = {"window.set_title", "window.set_focus", "window.close",
                                       "opener.open_url", "window.minimize", "window.keep_draft",
                                       "window.draft"};
    manifest.capability.open_url_scope = {"https://brimlow.test", "https://brimlow.test/*"};
    manifest.assets = assets_->table();
    shell::WindowConfig main;
    main.label = "main";
    main.title = "Test Main";
    main.visible = false;
    // Copies main's settings, changing only label and title.
    shell::WindowConfig outsider = main;
    outsider.label = "outsider";
    outsider.title = "Test Outsider";
    manifest.windows = {main, outsider};
    if (auto built = a->build(std::move(manifest)); !built) {
      seen_.failure = built.error();
      return;
    }
    // Made in the setup step, as the program makes the windows it needs at start.
    a->set_setup([](shell::App& app) -> std::expected<void, std::string> {
      for (const char* label : {"main", "outsider"}) {
        // The first window that cannot be made ends setup with its error.
        if (auto made = app.declared_window(label); !made) return std::unexpected(made.error());
      }
      return {};
    });
    // The opener chosen at start-up is the one shell operations use.
    platform::Services services;
    auto opener = std::make_unique<platform::MemoryOpener>();
    // The pointer is taken before the unique_ptr is moved. The object itself stays put, and app_
    // keeps it alive for the checks after run.
    seen_.opener = opener.get();
    services.opener = std::move(opener);
    a->manage<platform::Services>(std::move(services));
    // A page that never reports must not hang the suite; on a loaded machine the two pages' run
    // takes well over a minute.
    g_timeout_add_seconds(
        200,
        [](gpointer data) -> gboolean {
          // Fires once on the main loop if the shell is still running after 200 s. It lists the
          // labels that did report, then ends run with code 2, so SetUp fails with this text.
          seen_.failure = "the pages did not report within 200 s; reported: ";
          for (const auto& [label, report] : seen_.reports) seen_.failure += label + " ";
          static_cast<shell::App*>(data)->exit(2);
          return G_SOURCE_REMOVE;
        },
        a);
    // Blocks until an exit is let through, and returns its code.
    seen_.exit_code = a->run();
    app_ = app;  // kept: the process has one shell
  }

  // Both pages have reported: read the titles, close every window (the shell then asks to exit
  // without a code, which the program refuses), then exit with a code.
  static void finish(shell::App& app) {
    // Runs inside the second report call, while both windows still exist, so their titles can
    // still be read.
    for (const char* label : {"main", "outsider"}) {
      seen_.titles[label] = shell::Window(app, label).title().value_or("?");
    }
    // Both closes wait until the report reply is done. The exit is posted from within that task,
    // so it comes after the closes. That is why the coded-less request made by the last close
    // precedes exit(0) in exit_requests.
    app.post_to_main([&app] {
      shell::Window(app, "main").close();
      shell::Window(app, "outsider").close();
      app.post_to_main([&app] { app.exit(0); });
    });
  }

  // An unknown label gives an empty object. It is static, so the returned reference stays valid.
  static const json& report(const std::string& label) {
    static const json kNone = json::object();
    auto it = seen_.reports.find(label);
    return it == seen_.reports.end() ? kNone : it->second;
  }

  // All three checks are on the suite's single run, before any test reads a report.
  void SetUp() override {
    ASSERT_EQ(seen_.failure, "");
    ASSERT_EQ(seen_.reports.size(), 2u);
    ASSERT_FALSE(report("main").contains("error")) << report("main")["error"];
  }

  static inline std::filesystem::path home_;
  static inline std::optional<test::PrivateDisplay> display_;
  static inline test::TestAssets* assets_ = nullptr;
  static inline std::shared_ptr<shell::DesktopApp> app_;
  static inline Observed seen_;
};

// Each page sees its own label in a frozen bootstrap object. The caller label the shell attached
// matches it.
TEST_F(ShellPageTest, BootstrapNamesTheViewAndBlocksInlineScript) {
  for (const char* label : {"main", "outsider"}) {
    SCOPED_TRACE(label);
    EXPECT_EQ(report(label)["label"], label);
    EXPECT_EQ(report(label)["frozen"], true);
    EXPECT_EQ(report(label)["ipcBase"], "ipc://localhost/");
    EXPECT_EQ(report(label)["inlineRan"], false);
    EXPECT_EQ(seen_.callers[label], label);
  }
}

// The "later" reply came from a pool thread, so it reports onMain false.
TEST_F(ShellPageTest, CommandsAnswerJsonAndRawBytes) {
  const json& r = report("main");
  EXPECT_EQ(r["json"]["status"], 200);
  EXPECT_EQ(r["json"]["type"], "application/json");
  EXPECT_EQ(r["json"]["value"], (json{{"a", 1}, {"text", "grüße"}}));
  EXPECT_EQ(r["raw"]["status"], 200);
  EXPECT_EQ(r["raw"]["type"], "application/octet-stream");
  EXPECT_EQ(r["raw"]["bytes"], (json{0, 1, 2, 255}));
  EXPECT_EQ(r["anchor"]["value"], R"({"x":1.5,"y":2,"width":3,"height":4})");
  EXPECT_EQ(r["noAnchor"]["value"], nullptr);
  EXPECT_EQ(r["later"]["status"], 200);
  EXPECT_EQ(r["later"]["value"], (json{{"caller", "main"}, {"onMain", false}}));
}

// The strip count comes from the deflate-strips path in call(). More than one strip, with every
// byte matching, means the compressed reply was split and put back exactly.
TEST_F(ShellPageTest, LargeRawReplyArrivesCompressedAndExact) {
  const json& big = report("main")["big"];
  EXPECT_EQ(big["status"], 200);
  EXPECT_EQ(big["length"], kBigSize);
  EXPECT_EQ(big["same"], true);
  EXPECT_GT(big["strips"].get<int>(), 1);
}

// A rejected call keeps its number as the HTTP status, with the message as a JSON string value.
TEST_F(ShellPageTest, ErrorsCarryTheirStatusAndValue) {
  const json& r = report("main");
  for (int code : {400, 403, 500}) {
    SCOPED_TRACE(code);
    const json& e = r["errors"][std::to_string(code)];
    EXPECT_EQ(e["status"], code);
    EXPECT_EQ(e["type"], "application/json");
    EXPECT_EQ(e["value"], "failed with " + std::to_string(code));
  }
  EXPECT_EQ(r["unknown"]["status"], 404);
  EXPECT_EQ(r["unknown"]["value"], "command no_such_command not found");
  // The page passes the string "[1, 2]", which JSON.stringify turns into a JSON string, not an
  // object.
  EXPECT_EQ(r["badBody"], 400);  // a JSON body that is not an object
  EXPECT_EQ(r["thrown"]["json"], 400);
  EXPECT_EQ(r["thrown"]["other"], 500);
}

// The invoke check answers "checked" before its body is read. Unlisted operations get 403 naming
// the operation and window. Raw bytes sent to a shell operation get 400.
TEST_F(ShellPageTest, ANameOrHeaderThatIsRefusedIsAnsweredBeforeTheBodyIsRead) {
  const json& early = report("main")["early"];
  struct Case {
    const char* name;
    int status;
    json value;
  } cases[] = {
      {"checkedJson", 400, json{{"raw", false}, {"empty", true}}},
      {"checkedRaw", 400, json{{"raw", true}, {"empty", true}}},
      {"unknownOperation", 403, "shell:window.minimize is not allowed from window main"},
      {"notGranted", 403, "shell:dialog.open_folder is not allowed from window main"},
      {"rawToOperation", 400, "shell:window.set_title takes named arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(early[c.name]["status"], c.status);
    EXPECT_EQ(early[c.name]["value"], c.value);
  }
}

TEST_F(ShellPageTest, EventsReachAllOrOnlyTheirLabel) {
  // The target is dumped, so a broadcast shows null and a targeted event shows the quoted label.
  auto names = [](const json& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      out.push_back(e["name"].get<std::string>() + "@" + e["target"].dump());
    return out;
  };
  EXPECT_EQ(names(report("main")["events"]),
            (std::vector<std::string>{"test:all@null", "test:mine@\"main\"", "test:end@null"}));
  EXPECT_EQ(
      names(report("outsider")["events"]),
      (std::vector<std::string>{"test:all@null", "test:other@\"outsider\"", "test:end@null"}));
  EXPECT_EQ(report("main")["events"][0]["payload"], (json{{"n", 1}}));
  EXPECT_EQ(report("main")["events"][1]["payload"], "to main");
}

TEST_F(ShellPageTest, ShellOperationsFollowTheCapability) {
  const json& s = report("main")["shell"];
  EXPECT_EQ(s["setTitle"], 200);
  EXPECT_EQ(seen_.titles["main"], "Retitled");
  EXPECT_EQ(s["setTitleWithoutTitle"], 400);
  EXPECT_EQ(s["setFocus"], 200);
  EXPECT_EQ(s["openFolderNotGranted"], 403);
  EXPECT_EQ(s["unknownOperation"], 403);
  EXPECT_EQ(s["openOtherSite"], 403);
  EXPECT_EQ(s["openWithUserInfo"], 403);
  EXPECT_EQ(s["openHttp"], 403);
  // In scope: handed to the opener chosen at start-up.
  EXPECT_EQ(s["openSitePage"], 200);
  // Only the in-scope URL reached the opener; each refused one did not.
  EXPECT_EQ(seen_.opener->opened_urls(), std::vector<std::string>{"https://brimlow.test/docs"});
  // A label outside the capability's patterns may call no shell operation.
  EXPECT_EQ(report("outsider")["shell"]["setTitle"], 403);
  // The refused set_title left outsider's title as the manifest gave it.
  EXPECT_EQ(seen_.titles["outsider"], "Test Outsider");
}

// A draft is kept as the page gave it, an object or nothing, and only when it is newer than the
// kept one; anything else, or too much, is refused and leaves the kept one alone.
TEST_F(ShellPageTest, ADraftIsKeptNativelyWithinItsLimitsNewestFirst) {
  // A draft is kept only when its seq is strictly greater than the kept one's.
  const json& d = report("main")["draft"];
  const json kept = {{"filePrefix", "kept"}, {"mic", false}};
  EXPECT_EQ(d["none"], nullptr);
  // "older" (seq 1) and "again" (equal seq 2) are answered 200 yet do not replace the kept draft.
  // Likewise "lateAfterDrop" (seq 3) after the drop at seq 4.
  for (const char* answered : {"keep", "older", "again", "drop", "lateAfterDrop"}) {
    EXPECT_EQ(d[answered], 200) << answered;
  }
  EXPECT_EQ(d["kept"], kept);
  // A plain string, a missing draft and about 64 KB of text are each refused.
  for (const char* refused : {"text", "missing", "tooLarge"}) EXPECT_EQ(d[refused], 400) << refused;
  ASSERT_EQ(d["badSeq"].size(), 5u);
  // Refused: a seq that is absent, negative, fractional, a string, or 2 ** 53.
  for (const auto& [name, status] : d["badSeq"].items()) EXPECT_EQ(status, 400) << name;
  // Refused from its size alone, before the rest of the body is read.
  EXPECT_EQ(d["huge"]["status"], 400);
  EXPECT_NE(d["huge"]["value"].get<std::string>().find("the request body is more than"),
            std::string::npos)
      << d["huge"];
  // None of the refusals touched the kept draft.
  EXPECT_EQ(d["afterRefused"], kept);
  EXPECT_EQ(d["dropped"], nullptr);
  // The burst used seqs 10 to 29, and n 19 carries seq 29, the highest, whatever order the calls
  // were answered in.
  EXPECT_EQ(d["afterBurst"], json({{"n", 19}}));
}

TEST_F(ShellPageTest, PagesCannotLeaveTheAppOrOpenWindows) {
  // window.open returned null, and the page was still at its own URL after trying to navigate
  // elsewhere.
  EXPECT_EQ(report("main")["windowOpen"], "refused");
  EXPECT_EQ(report("main")["afterNavigation"], "app://localhost/index.html");
}

// The first run event came from the last window closing. It had no code, and on_run_event
// prevented it. The second is finish's exit(0), which went through and became run's result.
TEST_F(ShellPageTest, LastWindowClosingDoesNotEndTheProgram) {
  ASSERT_EQ(seen_.exit_requests.size(), 2u);
  EXPECT_EQ(seen_.exit_requests[0], std::nullopt);
  EXPECT_FALSE(seen_.exit_requests_passed[0]);
  EXPECT_EQ(seen_.exit_requests[1], 0);
  EXPECT_TRUE(seen_.exit_requests_passed[1]);
  EXPECT_EQ(seen_.exit_code, 0);
}

}  // namespace
}  // namespace brimlow
