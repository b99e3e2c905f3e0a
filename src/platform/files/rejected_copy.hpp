#pragma once
// Copies of files the program could not accept, kept beside them so that starting afresh loses
// nothing: "<name>.rejected.<n>", numbered up, the newest few kept.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brimlow::platform {

inline constexpr std::size_t kKeptRejectedCopies = 10;

// Writes `bytes`, the content of `file` that was not accepted, durably beside it as
// "<file name>.rejected.<n>" (0600), n one past the highest number already there, so no earlier
// copy is ever replaced; then removes all but the newest `keep` of these copies. Gives the
// copy's path. Errors: "cannot create …" or "cannot write …" with the copy's name.
std::expected<std::filesystem::path, std::string> keep_rejected_copy(
    const std::filesystem::path& file, std::string_view bytes,
    std::size_t keep = kKeptRejectedCopies);

}  // namespace brimlow::platform
