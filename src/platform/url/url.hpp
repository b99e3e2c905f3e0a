#pragma once
// Absolute URLs taken apart the way a browser's address parser does it, for code that must
// accept or refuse an address typed by a person.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlow::platform {

struct AbsoluteUrl {
  std::string scheme;  // lower case
  // ASCII: a lower-case domain (an international name in its IDNA form), an IPv4 address in
  // dotted decimal, or an IPv6 address in square brackets in its shortest form. Empty when the
  // URL has no host.
  std::string host;
  std::optional<std::uint16_t> port;    // absent when omitted or equal to the scheme's default
  std::string user;                     // empty when none
  std::string password;                 // empty when none
  std::optional<std::string> query;     // present as soon as a "?" starts one, even if empty
  std::optional<std::string> fragment;  // present as soon as a "#" starts one, even if empty
  std::string path;                     // with "." and ".." segments resolved
};

// Parses `text` as an absolute URL with an authority ("scheme://host..."). Nothing when it is
// not one: no scheme, a scheme the parser does not know, a bad host or port, or an IPv6 zone.
std::optional<AbsoluteUrl> parse_absolute_url(std::string_view text);

}  // namespace brimlow::platform
