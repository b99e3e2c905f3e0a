#pragma once
// The managed share state: the cached upload limits, the pending anchor of a recording upload,
// the pending share notice (with the link it shows when the history could not keep it) and the
// engaged flag, each under its own guard.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "share/history.hpp"
#include "share/records.hpp"
#include "util/geometry.hpp"

namespace brimlow::share {

struct ShareState {
  std::mutex limits_mutex;
  // The last limits fetched and accepted, with the exact server address they came from.
  std::optional<std::pair<std::string, Limits>> limits;
  std::mutex anchor_mutex;
  std::optional<util::Anchor> pending_anchor;  // logical screen coordinates
  std::mutex notice_mutex;
  std::optional<std::string> pending_notice_json;  // the latest UploadOutcome
  // The notice's link when the history could not keep it: its delete token is known nowhere
  // else, so it is held for Delete while the notice is open, and dropped as the notice closes,
  // a newer outcome replaces it or the link is deleted.
  std::optional<SharedLink> unkept_link;
  std::atomic<bool> engaged{false};
};

}  // namespace brimlow::share
