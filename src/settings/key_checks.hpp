#pragma once
// The checks of single keys that a change of settings must pass, beyond their types. The key
// table (record_keys.hpp) names the settings' own check of each key; checks that need another
// area (the ffmpeg path) are added at start-up (settings/change.hpp, add_key_check).

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "settings/settings_record.hpp"

namespace brimlow::settings {

// A key's check: `given` is the value the change handed in, `next` the record it would give.
using KeyCheck = std::expected<void, std::string> (*)(const nlohmann::json& given,
                                                      const Settings& next);

// `uploadServer`: text that is blank (the default server) or an http(s) address.
std::expected<void, std::string> check_upload_server_key(const nlohmann::json& given,
                                                         const Settings& next);

}  // namespace brimlow::settings
