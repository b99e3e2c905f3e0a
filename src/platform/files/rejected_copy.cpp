/*
 * Keeps the content of a rejected file as a new numbered copy beside it, then trims old copies.
 * copy_numbers scans the folder for names made of the prefix and a number. keep_rejected_copy asks
 * write_unique_file_durably for names counting up from the highest number found, so no file is
 * replaced. It then scans again and removes every copy past the newest `keep`.
 */
#include "platform/files/rejected_copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "platform/files/durable_file.hpp"
#include "util/text.hpp"

namespace brimlow::platform {
namespace {

// The numbers of the copies named `prefix` and a number in `folder`, highest first.
std::vector<std::uint32_t> copy_numbers(const std::filesystem::path& folder,
                                        const std::string& prefix) {
  std::vector<std::uint32_t> numbers;
  // The error is not checked: a folder that cannot be listed gives no numbers, so counting starts
  // at 1.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().native();
    if (!name.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(name).substr(prefix.size());
    std::uint32_t n = 0;
    const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // Only canonical positive numbers count. "0", "007", "3x", an empty tail or a number past
    // UINT32_MAX are skipped, so stray files take no number.
    if (parsed != std::errc() || end != digits.data() + digits.size() || n == 0 ||
        digits.front() == '0') {
      continue;
    }
    numbers.push_back(n);
  }
  std::ranges::sort(numbers, std::greater<>());
  return numbers;
}

}  // namespace

std::expected<std::filesystem::path, std::string> keep_rejected_copy(
    const std::filesystem::path& file, std::string_view bytes, std::size_t keep) {
  const std::filesystem::path folder = file.parent_path();
  const std::string prefix = file.filename().native() + ".rejected.";
  const auto numbers = copy_numbers(folder, prefix);
  const std::uint64_t highest = numbers.empty() ? 0 : numbers.front();
  // Another writer may take a number meanwhile: the next ones are tried.
  auto names = [&](int n) -> std::optional<std::string> {
    // This allows at most 100 tries and no number past UINT32_MAX. With highest 7, n=1 gives
    // "<name>.rejected.8" and n=2 gives "<name>.rejected.9". Running out leads to the "no free
    // number" error below.
    if (n > 100 || highest + n > UINT32_MAX) return std::nullopt;
    return fmt::format("{}{}", prefix, highest + static_cast<std::uint64_t>(n));
  };
  auto written = write_unique_file_durably(folder, names, bytes, 0600);
  if (!written) return std::unexpected(written.error());
  if (!*written) {
    return std::unexpected(
        fmt::format("cannot create {}: no free number", util::path_to_text(folder / (prefix + "N"))));
  }
  // The folder is scanned again after the write, so the new copy and any made meanwhile are
  // counted. The list is highest first, so indices from `keep` on are the oldest copies.
  const auto now = copy_numbers(folder, prefix);
  for (std::size_t i = keep; i < now.size(); ++i) {
    std::error_code ignored;
    std::filesystem::remove(folder / fmt::format("{}{}", prefix, now[i]), ignored);
  }
  return **written;
}

}  // namespace brimlow::platform
