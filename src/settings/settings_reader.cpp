// The settings file reader. nlohmann's DOM parser would accept a byte-order mark and silently
// keep the last of two equal keys, so the file is read through its SAX interface; each member
// value is then decoded by the same rules as settings_from_value, in file order.

#include <fmt/format.h>

#include <algorithm>
#include <bitset>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "settings/record_keys.hpp"
#include "settings/settings_record.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace brimlow::settings {
namespace {

using Json = nlohmann::json;

// Containers open at once, the top-level one included. The settings need three; a file nested
// deeper is damaged or hostile, and is refused at its first byte past the limit instead of being
// built up (millions of brackets cost seconds and gigabytes).
constexpr std::size_t kMostDepth = 64;

// Hands the text to the parser byte by byte and remembers how far it has read, which is how
// the reader learns where a problem lies.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    if (at_ > *furthest_) *furthest_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** furthest_;
};

class SettingsReader {
 public:
  SettingsReader(std::string_view text, const char* const* furthest)
      : text_(text), furthest_(furthest) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool value) { return scalar(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return number(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return number(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t&) {
    return number(Json(value));
  }
  bool string(Json::string_t& value) { return scalar(Json(std::move(value))); }
  bool binary(Json::binary_t&) { return fail("unexpected binary value"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    if (depth_ == 1) {
      member_ = keys::key_index(name);
      if (!member_) return true;  // not a settings key: its value is skipped
      if (seen_[*member_]) return fail(fmt::format("repeated key {}", util::quote(name)));
      seen_.set(*member_);
      return true;
    }
    if (!member_) return true;
    if (stack_.back()->contains(name)) {
      return fail(fmt::format("repeated key {}", util::quote(name)));
    }
    pending_key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const Json::exception& error) {
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest names the line,
    // the column and the problem.
    std::string_view what = error.what();
    if (auto tag_end = what.find("] "); what.starts_with("[json.") && tag_end != what.npos) {
      what.remove_prefix(tag_end + 2);
    }
    error_ = util::lossy_utf8(what);  // "last read" may quote bytes that are not UTF-8
    return false;
  }

  std::string take_error() { return std::move(error_); }
  Settings take_settings() { return std::move(settings_); }

 private:
  enum class Shape { kNone, kObject, kArray };

  bool number(Json value) {
    last_was_number_ = true;
    bool ok = scalar(std::move(value));
    last_was_number_ = false;
    return ok;
  }

  bool scalar(Json value) {
    if (depth_ == 0) {
      return fail(fmt::format("expected the settings as an object or an array, found {}",
                              value.is_string() ? "a string" : value.dump()));
    }
    if (depth_ == 1) {
      if (shape_ == Shape::kArray && !begin_element()) return false;
      return finish_member(std::move(value));
    }
    if (!member_) return true;
    return insert(std::move(value)) != nullptr;
  }

  bool open(Json container) {
    if (depth_ >= kMostDepth) {
      return fail(fmt::format("values nested more than {} deep", kMostDepth));
    }
    if (depth_ == 0) {
      shape_ = container.is_object() ? Shape::kObject : Shape::kArray;
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && shape_ == Shape::kArray && !begin_element()) return false;
    ++depth_;
    if (!member_) return true;
    if (depth_ == 2) {
      member_value_ = std::move(container);
      stack_.assign(1, &member_value_);
      return true;
    }
    Json* child = insert(std::move(container));
    if (!child) return false;
    stack_.push_back(child);
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ == 0 || !member_) return true;
    stack_.pop_back();
    if (depth_ == 1) return finish_member(std::move(member_value_));
    return true;
  }

  Json* insert(Json value) {
    Json& container = *stack_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    return &(container[pending_key_] = std::move(value));
  }

  bool begin_element() {
    if (next_element_ >= keys::kKeyCount) {
      return fail(fmt::format("expected at most {} settings in the array", keys::kKeyCount));
    }
    member_ = next_element_++;
    return true;
  }

  bool finish_member(Json value) {
    if (!member_) return true;
    auto stored = keys::decode_member(settings_, keys::kKeys[*member_], std::move(value));
    if (!stored) return fail(std::move(stored.error()));
    return true;
  }

  // Records the problem with the line and column of the last byte read for it.
  bool fail(std::string message) {
    std::size_t read = static_cast<std::size_t>(*furthest_ - text_.data());
    // The parser reads one byte past a number (unless the text ends there); JSON numbers end
    // in a digit.
    if (last_was_number_ && read > 0 && (text_[read - 1] < '0' || text_[read - 1] > '9')) --read;
    const std::size_t at = read == 0 ? 0 : read - 1;
    const auto before = text_.substr(0, at);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column = newline == std::string_view::npos ? at + 1 : at - newline;
    error_ = fmt::format("{} at line {}, column {}", message, line, column);
    return false;
  }

  std::string_view text_;
  const char* const* furthest_;
  Shape shape_ = Shape::kNone;
  std::size_t depth_ = 0;              // containers open, the top-level one included
  std::size_t next_element_ = 0;       // array form: the key of the next element
  std::optional<std::size_t> member_;  // the key the current top-level value belongs to
  std::bitset<keys::kKeyCount> seen_;
  Json member_value_;         // a container value being built for `member_`
  std::vector<Json*> stack_;  // its open containers, innermost last
  std::string pending_key_;
  bool last_was_number_ = false;
  Settings settings_;
  std::string error_;
};

}  // namespace

std::expected<Settings, std::string> parse_settings_json(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("unexpected byte-order mark at line 1, column 1");
  }
  const char* furthest = text.data();
  SettingsReader reader(text, &furthest);
  TrackingIterator first(text.data(), &furthest);
  TrackingIterator last(text.data() + text.size(), &furthest);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &reader);
  } catch (const Json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!ok) return std::unexpected(reader.take_error());
  return reader.take_settings();
}

}  // namespace brimlow::settings
