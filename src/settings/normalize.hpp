#pragma once
// Cleaning a settings record that came from outside (the file, a page) before it is used.

#include <optional>
#include <string>
#include <string_view>

#include "settings/settings_record.hpp"
#include "shell/app.hpp"

namespace brimlow::settings {

// Replaces every value that breaks a rule by a valid one; never fails. A blank save folder
// becomes the default one, which is why the application handle is needed.
void normalize_settings(shell::App& app, Settings& settings);

// The share-server address as "scheme://host[:port]" (http or https, no user, password, query,
// fragment or path, default port dropped, host lower-case and in IDNA form); nothing when the
// text is no such address.
std::optional<std::string> normalize_upload_server(std::string_view text);

// The trimmed identifier when it has 1 to 64 of A-Z, a-z, 0-9, "_" and "-"; else the empty text.
std::string check_install_id(std::string_view text);

}  // namespace brimlow::settings
