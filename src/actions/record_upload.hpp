#pragma once
// A finished recording on its way to the share server: the checks before the file is read, the
// chunked upload, and the outcome shown to the user at the anchor the bar left.

#include <expected>
#include <optional>
#include <string>

#include "record/recording.hpp"
#include "share/errors.hpp"
#include "share/history.hpp"
#include "shell/app.hpp"

namespace brimlow::actions {

// The server's limits, the file's size against them, then the whole file uploaded as a video.
std::expected<share::SharedLink, share::ShareError> upload_recording(
    shell::AppHandle app, const record::VideoUpload& file);

// Uploads the recording, takes the anchor the bar left and shows the outcome (link on the
// clipboard, share notice). The share link, or none when the upload failed.
std::optional<std::string> share_recording(shell::AppHandle app, const record::VideoUpload& file);

}  // namespace brimlow::actions
