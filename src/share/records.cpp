/*
 * Turns the share server's JSON answers into records. Each reader lists its expected keys as an
 * array of Field values and hands it to read_record. read_record calls parse_top, which refuses
 * malformed JSON and any repeated top-level key. It then calls read_fields, which finds each field
 * by key in an object or by position in an array and checks that it is present and has the right
 * type. Only after both succeed does the reader's fill lambda copy the values into the record.
 * Failures come back as one line of text, except in read_error_body, which turns any failure into
 * an empty body.
 */
#include "share/records.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <span>

namespace brimlow::share {
namespace {

using Json = nlohmann::json;

// The value kinds a Field may demand; each has a test in has_type and a wording in type_name.
enum class Type { kText, kU64, kU32, kTextList, kKind };

// One expected key. Its index in the field array is both its position when the record arrives as
// an array and its index into the pointers the fill lambdas read.
struct Field {
  std::string_view key;
  Type type;
  bool required = true;
};

// Relies on nlohmann storing non-negative integers as unsigned, so -1 and 1.0 both fail kU64; kU32
// also refuses 4294967296.
bool has_type(const Json& value, Type type) {
  switch (type) {
    case Type::kText: return value.is_string();
    case Type::kU64: return value.is_number_unsigned();
    case Type::kU32: return value.is_number_unsigned() && value.get<std::uint64_t>() <= 0xffffffffu;
    case Type::kTextList:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_string(); });
    case Type::kKind:
      return value.is_string() && kind_from_text(value.get_ref<const std::string&>()).has_value();
  }
  return false;
}

// Completes read_fields's message, e.g. "\"size\" is not a whole number from 0".
std::string_view type_name(Type type) {
  switch (type) {
    case Type::kText: return "text";
    case Type::kU64: return "a whole number from 0";
    case Type::kU32: return "a whole number from 0 to 4294967295";
    case Type::kTextList: return "a list of texts";
    case Type::kKind: return "\"image\" or \"video\"";
  }
  return "";
}

// The top-level JSON value, refusing a record key given twice.
std::expected<Json, std::string> parse_top(std::string_view text) {
  std::vector<std::string> keys;
  std::optional<std::string> repeated;
  // Depth 1 covers only the keys of a top-level object; keys in nested objects or in a top-level
  // array's elements are not tracked. Only the first repeated key is kept for the message, and
  // returning true keeps every value.
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        if (!repeated) repeated = key;
      } else {
        keys.push_back(key);
      }
    }
    return true;
  };
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  Json value = Json::parse(text, watch, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(std::string("the answer is not JSON"));
  if (repeated) return std::unexpected(fmt::format("key \"{}\" appears twice", *repeated));
  return value;
}

// Each field's value, null for an absent optional one (JSON null counts as absent).
std::expected<std::vector<const Json*>, std::string> read_fields(const Json& value,
                                                                 std::span<const Field> fields) {
  std::vector<const Json*> found(fields.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto it = value.find(std::string(fields[i].key));
      if (it != value.end()) found[i] = &*it;
    }
  } else if (value.is_array()) {
    // A shorter array leaves the trailing pointers null, so it fails only when one of the missing
    // fields is required.
    if (value.size() > fields.size()) {
      return std::unexpected(fmt::format("an array of {} values where at most {} belong",
                                         value.size(), fields.size()));
    }
    for (std::size_t i = 0; i < value.size(); ++i) found[i] = &value[i];
  } else {
    return std::unexpected(std::string("the answer is not a JSON object"));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Field& field = fields[i];
    // Null is cleared only for optional fields. A required key given as null keeps its pointer and
    // fails the type test, e.g. {"installId": null} gives "\"installId\" is not text".
    if (found[i] && found[i]->is_null() && !field.required) found[i] = nullptr;
    if (!found[i]) {
      if (field.required) return std::unexpected(fmt::format("\"{}\" is missing", field.key));
      continue;
    }
    if (!has_type(*found[i], field.type)) {
      return std::unexpected(fmt::format("\"{}\" is not {}", field.key, type_name(field.type)));
    }
  }
  return found;
}

// fill runs only once every required field is present and of its type, so it may dereference those
// pointers unchecked.
template <class Record, std::size_t N, class Fill>
std::expected<Record, std::string> read_record(std::string_view text,
                                               const std::array<Field, N>& fields, Fill fill) {
  auto value = parse_top(text);
  if (!value) return std::unexpected(value.error());
  auto found = read_fields(*value, fields);
  if (!found) return std::unexpected(found.error());
  Record record;
  fill(record, *found);
  return record;
}

// Only given pointers that read_fields left non-null and typed.
std::string text_of(const Json* value) { return value->get<std::string>(); }
std::uint64_t number_of(const Json* value) { return value->get<std::uint64_t>(); }

}  // namespace

// Any kind other than kVideo reads as "image".
std::string_view kind_text(ShareKind kind) { return kind == ShareKind::kVideo ? "video" : "image"; }

std::optional<ShareKind> kind_from_text(std::string_view text) {
  if (text == "image") return ShareKind::kImage;
  if (text == "video") return ShareKind::kVideo;
  return std::nullopt;
}

std::expected<Limits, std::string> read_limits(std::string_view text) {
  static constexpr std::array<Field, 4> kFields{{{"maxFileBytes", Type::kU64},
                                                 {"chunkBytes", Type::kU64},
                                                 {"acceptedMimes", Type::kTextList},
                                                 {"retentionDays", Type::kU32}}};
  return read_record<Limits>(text, kFields, [](Limits& r, const auto& f) {
    r.max_file_bytes = number_of(f[0]);
    r.chunk_bytes = number_of(f[1]);
    r.accepted_mimes = f[2]->template get<std::vector<std::string>>();
    // The cast keeps every bit, since kU32 already refused values above 4294967295.
    r.retention_days = static_cast<std::uint32_t>(number_of(f[3]));
  });
}

std::expected<Registered, std::string> read_registered(std::string_view text) {
  static constexpr std::array<Field, 1> kFields{{{"installId", Type::kText}}};
  return read_record<Registered>(
      text, kFields, [](Registered& r, const auto& f) { r.install_id = text_of(f[0]); });
}

std::expected<Initiated, std::string> read_initiated(std::string_view text) {
  static constexpr std::array<Field, 5> kFields{{{"uploadId", Type::kText},
                                                 {"chunkBytes", Type::kU64},
                                                 {"totalChunks", Type::kU64},
                                                 {"uploadToken", Type::kText},
                                                 {"expiresAt", Type::kText, false}}};
  // expiresAt is type-checked when present but never stored.
  return read_record<Initiated>(text, kFields, [](Initiated& r, const auto& f) {
    r.upload_id = text_of(f[0]);
    r.chunk_bytes = number_of(f[1]);
    r.total_chunks = number_of(f[2]);
    r.upload_token = text_of(f[3]);
  });
}

std::expected<ShareResult, std::string> read_share_result(std::string_view text) {
  static constexpr std::array<Field, 7> kFields{{{"id", Type::kText},
                                                 {"shareUrl", Type::kText},
                                                 {"deleteToken", Type::kText},
                                                 {"expiresAt", Type::kText},
                                                 {"kind", Type::kKind},
                                                 {"mime", Type::kText},
                                                 {"size", Type::kU64}}};
  return read_record<ShareResult>(text, kFields, [](ShareResult& r, const auto& f) {
    r.id = text_of(f[0]);
    r.share_url = text_of(f[1]);
    r.delete_token = text_of(f[2]);
    r.expires_at = text_of(f[3]);
    // The dereference holds because kKind already refused any text kind_from_text does not know.
    r.kind = *kind_from_text(text_of(f[4]));
    r.mime = text_of(f[5]);
    r.size = number_of(f[6]);
  });
}

ErrorBody read_error_body(std::string_view text) {
  static constexpr std::array<Field, 4> kFields{{{"error", Type::kText, false},
                                                 {"message", Type::kText, false},
                                                 {"maxBytes", Type::kU64, false},
                                                 {"retryAfterSeconds", Type::kU64, false}}};
  auto body = read_record<ErrorBody>(text, kFields, [](ErrorBody& r, const auto& f) {
    if (f[0]) r.error = text_of(f[0]);
    if (f[1]) r.message = text_of(f[1]);
    if (f[2]) r.max_bytes = number_of(f[2]);
    if (f[3]) r.retry_after_seconds = number_of(f[3]);
  });
  // Any failure discards the whole body: {"error":"x","maxBytes":"big"} yields every key absent,
  // not just maxBytes.
  return body ? *body : ErrorBody{};
}

}  // namespace brimlow::share
