#pragma once
// The managed share state: the cached upload limits, the pending anchor of a recording upload,
// the pending share notice (with the links the history could not keep), the engaged flag and where
// the notice was placed, each under its own guard.

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
  std::optional<nlohmann::ordered_json> pending_outcome;  // the latest UploadOutcome
  // The links the history could not keep, oldest first: their delete tokens are known nowhere
  // else, so each is held for Delete, and the notice lists it, until it is deleted or the user
  // closes the notice. A newer outcome does not drop them.
  std::vector<SharedLink> unkept_links;
  std::atomic<bool> engaged{false};
  std::mutex placement_mutex;
  // What the latest notice was placed next to (logical screen coordinates; none: the tray icon),
  // so that it is placed by the same rule when its height is fitted to what it shows, and the
  // height it was last given: a window another program destroyed shows again as it was.
  std::optional<util::Anchor> notice_anchor;
  double notice_height = 0;
};

}  // namespace brimlow::share
