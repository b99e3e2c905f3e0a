#pragma once
// What the rest of the program calls of sharing.

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"
#include "util/geometry.hpp"

namespace brimlow::share {

// The managed share state. The share client fills in the cached limits when sharing lands.
struct ShareState {
  std::mutex anchor_mutex;
  std::optional<util::Anchor> pending_anchor;  // logical screen coordinates
  std::mutex notice_mutex;
  std::optional<std::string> pending_notice_json;  // the UploadOutcome JSON
  std::atomic<bool> engaged{false};
};

void set_pending_anchor(shell::App& app, std::optional<util::Anchor> anchor);
// The share notice lost the focus: hides it once the user has clicked into it.
void on_share_focus_lost(shell::App& app);

// Upload after a capture; blocks its thread until the upload has ended.
void upload_capture(shell::AppHandle app, std::vector<std::uint8_t> png,
                    std::optional<util::Anchor> anchor);

// Command bodies. `upload_png` and `delete_share` fail with a ShareError JSON object.
std::expected<nlohmann::json, nlohmann::json> upload_png(shell::AppHandle app,
                                                         std::vector<std::uint8_t> png,
                                                         std::optional<util::Anchor> anchor);
std::expected<void, nlohmann::json> delete_share(shell::AppHandle app, std::string id);
std::expected<std::string, std::string> share_history_json(shell::App& app);
std::expected<void, std::string> copy_share_link(shell::App& app, const std::string& id);
std::string share_notice_json(shell::App& app);  // "null" when none is pending
void share_engaged(shell::App& app);
void dismiss_share(shell::App& app);

}  // namespace brimlow::share
