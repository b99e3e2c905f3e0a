#pragma once
// A recording's file that another program wrote (ffmpeg, alone), made durable before it counts
// as kept.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace brimlow::platform {

enum class DurableFailure : std::uint8_t {
  kFile,    // the file could not be opened or flushed: what it holds may not be on the disk
  kFolder,  // the file is on the disk, but its folder was not flushed: its name may not survive
            // a power loss
};

struct DurableError {
  DurableFailure kind = DurableFailure::kFile;
  std::string text;  // "{cause}: {path}"
};

// Flushes the file to the disk, then its folder.
std::expected<void, DurableError> make_durable(const std::filesystem::path& file);

}  // namespace brimlow::platform
