// Hand-run benchmark of the shell's IPC under a private Xvfb (not a test; prints medians):
//   small call round trip, event push, a 3840x2160 RGBA reply as an ArrayBuffer (compressed as
//   the shell sends it, and the same bytes uncompressed for comparison), a 64 MB request body
//   read by a command and refused by its name before it is read.
// Run: build-dir/tests/shell/bench/shell_bench

#include <cairo.h>
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>

#include "shell/desktop_app.hpp"
#include "shell/display.hpp"
#include "shell/strip_transport.hpp"
#include "shell/test_assets.hpp"
#include "support/bench_timing.hpp"

namespace {

using namespace brimlow;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using brimlow::test::median;

// Each image is 3840x2160 RGBA, 3840 * 2160 * 4 = 33,177,600 bytes. That is the "33 MB" printed
// below and the byteLength the page checks for every pixel reply.
constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><script src="/bench.js"></script></body></html>)";

// The page drives every measurement itself. It sends a ping warm-up, timed ping batches, the tick
// ping-pong, the pixel replies and the 64 MB posts, then returns everything through 'report'.
// call() picks the decoding from the reply headers: deflate-strips goes through inflateStrips
// (appended from test::kInflateStripsScript at build time), octet-stream and pixels_uncompressed
// become ArrayBuffers, and anything else is read as JSON.
constexpr const char* kScript = R"JS('use strict';
const B = window.__BRIMLOW__;
let onTick = null;
window.__BRIMLOW_IPC__ = { deliver(name, target, payloadJson) { if (onTick) onTick(JSON.parse(payloadJson)); } };
const med = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };

async function call(cmd, args) {
  const r = await fetch(B.ipcBase + encodeURIComponent(cmd), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args ?? {}) });
  if (r.headers.get('X-Brimlow-Encoding') === 'deflate-strips') return (await inflateStrips(await r.arrayBuffer())).buffer;
  if ((r.headers.get('Content-Type') || '') === 'application/octet-stream') return r.arrayBuffer();
  if (cmd === 'pixels_uncompressed') return r.arrayBuffer();
  return r.json();
}

async function main() {
  const out = {};
  for (let i = 0; i < 50; i++) await call('ping', { i });
  // The page's clock ticks in whole milliseconds here: time batches of ten calls.
  const rtt = [];
  for (let b = 0; b < 100; b++) {
    const t = performance.now();
    for (let i = 0; i < 10; i++) await call('ping', { i });
    rtt.push((performance.now() - t) / 10);
  }
  out.pingMedianMs = med(rtt);

  // Each tick: the page answers at once; native times emit -> answer.
  onTick = () => { fetch(B.ipcBase + 'tick_ack', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }); };
  await call('ticks', { count: 200 });
  onTick = null;

  const big = [], raw = [];
  for (let i = 0; i < 9; i++) {
    const t = performance.now();
    const ab = await call('pixels');
    big.push(performance.now() - t);
    if (ab.byteLength !== 3840 * 2160 * 4) throw new Error('wrong size ' + ab.byteLength);
  }
  for (let i = 0; i < 5; i++) {
    const t = performance.now();
    const ab = await call('pixels_uncompressed');
    raw.push(performance.now() - t);
    if (ab.byteLength !== 3840 * 2160 * 4) throw new Error('wrong size ' + ab.byteLength);
  }
  // A 64 MB raw body: to a command that reads it, and to a name refused before its body is read.
  const body = new Uint8Array(64 << 20);
  const post = async (cmd) => {
    const t = performance.now();
    const r = await fetch(B.ipcBase + cmd, { method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream' }, body });
    await r.arrayBuffer();
    return { ms: performance.now() - t, status: r.status };
  };
  const read = [], refused = [];
  for (let i = 0; i < 5; i++) {
    read.push(await post('sink'));
    refused.push(await post('no_such_command'));
  }
  out.body64MbReadMedianMs = med(read.map((r) => r.ms));
  out.body64MbRefusedMedianMs = med(refused.map((r) => r.ms));
  out.body64MbStatuses = [read[0].status, refused[0].status];
  out.pixelsCompressedMs = big; out.pixelsCompressedMedianMs = med(big);
  out.pixelsUncompressedMs = raw; out.pixelsUncompressedMedianMs = med(raw);
  await call('report', out);
}
main().catch((e) => call('report', { error: String(e) }));
)JS";

// A screen-like 4K image: gradient desktop, windows full of text, one photo-like area.
std::vector<std::uint8_t> screen_like_image() {
  // Cairo keeps each ARGB32 pixel as one native 32-bit word with red in bits 16-23, which is how
  // the loops below read and write it.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, kWidth, kHeight);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.2, 0.3, 0.5);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.6, 0.3, 0.4);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  // The fixed seed makes every run draw the same image, so compressed sizes and times compare
  // across runs.
  std::mt19937 random(1);
  // Twelve light "windows" start at x < 3000 and y < 1700 and can be up to 1599x1099. Parts past
  // the surface edge are clipped by cairo.
  for (int w = 0; w < 12; ++w) {
    const int x = random() % 3000, y = random() % 1700, ww = 400 + random() % 1200,
              hh = 300 + random() % 800;
    cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
    cairo_rectangle(cr, x, y, ww, hh);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 13 + random() % 4);
    // Text lines are 18 px apart, so the line count is hh / 18; for example, hh = 300 gives 16
    // lines of up to 89 characters, about one in six of them a space.
    for (int line = 0; line < hh / 18; ++line) {
      std::string text;
      for (int i = random() % 90; i > 0; --i)
        text += random() % 6 == 0 ? ' ' : char('a' + random() % 26);
      cairo_move_to(cr, x + 8, y + 20 + line * 18);
      cairo_show_text(cr, text.c_str());
    }
  }
  // The flush makes cairo finish its drawing into the buffer before the code writes pixels
  // directly.
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  // This writes a 900x600 noisy block at 2000,1200 that is harder to compress than the flat and
  // text areas. For x = 2000, y = 1200: 2,400,000 / 37 = 64864, and 64864 & 255 = 96, plus up to
  // 23 noise. Blue is then 255 - v.
  for (int y = 1200; y < 1800; ++y) {
    auto* row =
        reinterpret_cast<std::uint32_t*>(data + y * cairo_image_surface_get_stride(surface));
    for (int x = 2000; x < 2900; ++x) {
      const int v = (x * y / 37 + random() % 24) & 255;
      row[x] = 0xff000000u | (v << 16) | ((v / 2 + random() % 16) << 8) | (255 - v);
    }
  }
  // The conversion reorders each pixel to R,G,B,A bytes with alpha forced to 255. Every pixel
  // drawn is opaque, so cairo's premultiplication leaves the colours unchanged.
  std::vector<std::uint8_t> rgba(std::size_t{kWidth} * kHeight * 4);
  for (int y = 0; y < kHeight; ++y) {
    const auto* row =
        reinterpret_cast<const std::uint32_t*>(data + y * cairo_image_surface_get_stride(surface));
    for (int x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &rgba[(std::size_t{static_cast<unsigned>(y)} * kWidth + x) * 4];
      p[0] = row[x] >> 16;
      p[1] = row[x] >> 8;
      p[2] = row[x];
      p[3] = 255;
    }
  }
  // The raw data pointer belongs to the surface, so it is only destroyed after the copy into rgba
  // is done.
  cairo_destroy(cr);
  cairo_pattern_destroy(sky);
  cairo_surface_destroy(surface);
  return rgba;
}

}  // namespace

int main() {
  // A per-process folder keeps parallel runs apart. It is removed only after app->run() returns
  // normally.
  const auto home =
      std::filesystem::temp_directory_path() / ("brimlow-bench-" + std::to_string(getpid()));
  // This must come before make_desktop_app, because start sets DISPLAY, HOME and the XDG variables
  // the app reads. The display object lives to the end of main, and its destructor stops Xvfb.
  auto display = test::PrivateDisplay::start(home);
  if (!display) {
    std::fprintf(stderr, "%s\n", display.error().c_str());
    return 1;
  }

  // pixels_text is a second copy of the same bytes, for resolve_json_text, so the plain and
  // compressed replies carry identical content.
  const shell::SharedBytes pixels = shell::SharedBytes::from(screen_like_image());
  const std::string pixels_text(reinterpret_cast<const char*>(pixels.bytes.data()),
                                pixels.bytes.size());
  {
    std::vector<double> ms;
    std::size_t size = 0;
    // The median of nine encodes is taken. size comes from the last encode, and the percentage is
    // compressed size over 33,177,600.
    for (int i = 0; i < 9; ++i) {
      const auto t = Clock::now();
      size = shell::encode_deflate_strips(pixels.bytes)->size();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::printf("native strip compression of 33 MB: median %.1f ms, %zu bytes (%.1f%%)\n",
                median(ms), size, 100.0 * size / pixels.bytes.size());
  }

  test::TestAssets assets(
      {{"/index.html", "text/html", kPage},
       {"/bench.js", "text/javascript", std::string(kScript) + test::kInflateStripsScript}});
  auto made = shell::make_desktop_app();
  if (!made) return 1;
  shell::DesktopApp* app = made->get();
  // The tick state is shared with the handler. tick_sent is stamped just before each emit, so each
  // sample runs from emit to the page's tick_ack arriving.
  std::vector<double> tick_ms;
  Clock::time_point tick_sent;
  int ticks_left = 0;
  shell::Responder ticks_done;
  auto send_tick = [&] {
    tick_sent = Clock::now();
    app->emit("bench:tick", "{}");
  };
  // As the program's command table does: an unknown name is refused before its body is read.
  app->set_invoke_check([](shell::Invoke& call) {
    if (call.command == "no_such_command") {
      call.responder.reject_message(shell::ErrorStatus::kNotFound, "command not found");
    }
  });
  app->set_invoke_handler([&](shell::Invoke& call) {
    if (call.command == "sink") {
      // An octet-stream body arrives as a byte vector, and sink answers with its length. Any other
      // body kind answers 0.
      const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.body);
      call.responder.resolve(bytes ? bytes->size() : 0);
    } else if (call.command == "ping") {
      call.responder.resolve(std::get<json>(call.body));
    } else if (call.command == "ticks") {
      // The count defaults to 100 (the page asks for 200). The 'ticks' responder is kept, so the
      // page's await stays pending until the last ack resolves it.
      ticks_left = std::get<json>(call.body).value("count", 100);
      ticks_done = std::move(call.responder);
      send_tick();
    } else if (call.command == "tick_ack") {
      tick_ms.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - tick_sent).count());
      call.responder.resolve(nullptr);
      // Ticks are strictly serial: each ack sends the next one, so every sample is a single round
      // trip. A count of 0 or less still sends one tick and resolves after its ack.
      if (--ticks_left > 0) {
        send_tick();
      } else {
        ticks_done.resolve(nullptr);
      }
    } else if (call.command == "pixels") {
      // resolve_raw is the path the shell compresses (the page sees the deflate-strips header).
      // The uncompressed comparison uses the same bytes as plain text.
      call.responder.resolve_raw(pixels);
    } else if (call.command == "pixels_uncompressed") {
      // The same bytes as one plain body: what a raw reply costs without the compressed transfer.
      call.responder.resolve_json_text(pixels_text);
    } else if (call.command == "report") {
      // The native-side event median joins the page's results. Exiting here ends app->run(), which
      // lets main clean up and return.
      json r = std::get<json>(call.body);
      r["eventPushAckMedianMs"] = median(tick_ms);
      std::printf("%s\n", r.dump(2).c_str());
      call.responder.resolve(nullptr);
      app->exit(0);
    } else {
      // Any other name is left unhandled by returning false.
      return false;
    }
    return true;
  });
  shell::AppManifest manifest;
  // connect-src ipc: lets the page fetch ipcBase, and script-src 'self' allows only bench.js from
  // the asset table.
  manifest.content_security_policy = "default-src 'self'; script-src 'self'; connect-src ipc:";
  manifest.assets = assets.table();
  shell::WindowConfig window;
  window.label = "bench";
  window.title = "bench";
  // Setting BENCH_HIDDEN (to any value) runs the window hidden.
  window.visible = std::getenv("BENCH_HIDDEN") == nullptr;
  manifest.windows = {window};
  if (!app->build(std::move(manifest)) || !app->declared_window("bench")) return 1;
  const int code = app->run();
  std::filesystem::remove_all(home);
  return code;
}
