#pragma once
// The capture session's shared state.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/geometry.hpp"

namespace brimlow::capture {

using util::MonitorInfo;

// A monitor's frozen image as the X server delivered it (blue, green, red, padding; opaque), which
// the overlay window paints natively beneath its page; `owner` keeps the bytes alive. It is kept in
// that form only: each reader that needs RGBA (the page's pixels, a region's PNG) converts what it
// reads, so no RGBA copy of a monitor outlives its use.
struct FrozenImage {
  std::uint32_t width = 0;   // physical pixels
  std::uint32_t height = 0;  // physical pixels
  std::shared_ptr<const void> owner;
  const std::uint8_t* bgrx = nullptr;
  std::size_t stride = 0;  // bytes per row
};

// One frozen monitor of a capture session.
struct MonitorCapture {
  MonitorInfo info;
  FrozenImage image;
};

// The managed capture-session state. Callers take its mutexes and atomics directly and hold a
// mutex only for a short copy (the region hand-off crops and encodes under `captures_mutex`).
struct AppState {
  // Held while a session claims `active`, while it goes live (captures stored, overlays shown,
  // Escape registered) and while a session is taken down, so none of these sees another half
  // done. Taken before `captures_mutex`, never while waiting for the main thread.
  std::mutex lifecycle_mutex;

  std::mutex captures_mutex;
  std::vector<MonitorCapture> captures;
  std::uint64_t captures_session = 0;  // the session `captures` belong to

  std::mutex pending_png_mutex;
  std::optional<std::shared_ptr<const std::vector<std::uint8_t>>> pending_png;

  std::mutex session_started_mutex;
  std::optional<std::chrono::steady_clock::time_point> session_started;

  std::atomic<std::uint64_t> session_counter{0};
  // The latest session whose in-place drawing reached native code: the copy, save or upload it
  // was sent for goes on whatever becomes of the page.
  std::atomic<std::uint64_t> drawing_taken_session{0};
  std::atomic<bool> active{false};
  std::atomic<bool> annotating{false};
  std::atomic<bool> record_mode{false};
};

}  // namespace brimlow::capture
