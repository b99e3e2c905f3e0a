#pragma once
// How deep a JSON text nests, read with the library's tokenizer and nothing built: a file of
// millions of brackets is refused at the first one past the limit instead of being parsed into
// millions of nested values.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace brimlow::util {

namespace detail {

class DepthGuard : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DepthGuard(std::size_t most) : most_(most) {}
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool open() { return ++depth_ <= most_; }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t most_;
  std::size_t depth_ = 0;
};

}  // namespace detail

// True when `text` is JSON whose arrays and objects nest at most `most` deep.
inline bool json_within_depth(std::string_view text, std::size_t most) {
  detail::DepthGuard guard(most);
  return nlohmann::json::sax_parse(text, &guard, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
}

}  // namespace brimlow::util
