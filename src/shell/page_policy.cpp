/*
 * Builds content-security policies with extra script digests and answers permission questions for
 * windows and outbound addresses. Addresses are parsed through GLib into a normalized Place with
 * lowercase scheme and host, a default port and a non-empty path. Scope patterns are parsed with
 * the same rules and compared field by field. Window patterns use a trailing-star prefix match.
 */
#include "shell/page_policy.hpp"

#include <glib.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace brimlow::shell {

namespace {

// Only spaces and tabs are stripped, and an all-blank input gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};

// The parts of an absolute http(s) address that decide where it leads.
struct Place {
  std::string scheme;
  std::string host;
  // The port stays -1 when it is absent and the scheme is neither http nor https.
  int port = -1;
  std::string path;
  bool has_query_or_fragment = false;
};

std::optional<Place> parse_place(std::string_view text) {
  // Browsers and GLib disagree on backslashes, blanks and control characters; such an address
  // is never one of ours.
  for (unsigned char c : text) {
    // Space, control bytes, DEL, every non-ASCII byte and backslash are rejected.
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  }
  // g_uri_parse needs a NUL-terminated string, which a string_view does not guarantee.
  const std::string owned(text);
  std::unique_ptr<GUri, UriDeleter> uri(g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri) return std::nullopt;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  // An address with no scheme, an empty host or any userinfo is refused.
  if (!scheme || !host || !*host || g_uri_get_userinfo(uri.get())) return std::nullopt;
  Place place;
  place.scheme = scheme;
  // Scheme and host are lowercased for comparison; the path keeps its case.
  std::ranges::transform(place.scheme, place.scheme.begin(), g_ascii_tolower);
  place.host = host;
  std::ranges::transform(place.host, place.host.begin(), g_ascii_tolower);
  place.port = g_uri_get_port(uri.get());
  if (place.port == -1)
    place.port = place.scheme == "https" ? 443 : place.scheme == "http" ? 80 : -1;
  place.path = g_uri_get_path(uri.get());
  if (place.path.empty()) place.path = "/";
  place.has_query_or_fragment = g_uri_get_query(uri.get()) || g_uri_get_fragment(uri.get());
  return place;
}

bool matches(std::string_view pattern, const Place& url) {
  bool any_page = false;
  if (pattern.ends_with("/*")) {
    pattern.remove_suffix(2);
    any_page = true;
  }
  const auto base = parse_place(pattern);
  // An unparsable pattern matches nothing.
  if (!base || base->scheme != url.scheme || base->host != url.host || base->port != url.port) {
    return false;
  }
  if (any_page) {
    std::string prefix = base->path;
    if (!prefix.ends_with('/')) prefix += '/';
    return url.path.starts_with(prefix);
  }
  // An exact pattern needs the same path and no query or fragment.
  return url.path == base->path && !url.has_query_or_fragment;
}

}  // namespace

std::string policy_with_digests(std::string_view policy,
                                std::span<const std::string_view> digests) {
  std::string out;
  std::size_t start = 0;
  // The input is split on ';' and each directive is copied verbatim, with digests added after any
  // directive named script-src. A trailing ';' leaves an empty last directive, so the separator is
  // kept. For example, "default-src 'self'; script-src 'self'" with digest D gives "default-src
  // 'self'; script-src 'self' D".
  while (start <= policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view directive = policy.substr(start, end - start);
    out += directive;
    // The name is the first word after trimming and is compared case-sensitively.
    const std::string_view name = trim(directive).substr(0, trim(directive).find(' '));
    if (name == "script-src") {
      for (auto digest : digests) {
        out += ' ';
        out += digest;
      }
    }
    if (end == policy.size()) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

// This is a plain prefix test against kAppBase.
bool is_app_url(std::string_view url) { return url.starts_with(kAppBase); }

bool window_in_capability(const Capability& capability, std::string_view label) {
  return std::ranges::any_of(capability.windows, [&](std::string_view pattern) {
    // A trailing '*' matches by prefix, so "main-*" matches "main-2" and "main-", and "*" matches
    // every label.
    if (pattern.ends_with('*')) return label.starts_with(pattern.substr(0, pattern.size() - 1));
    return label == pattern;
  });
}

bool operation_granted(const Capability& capability, std::string_view label,
                       std::string_view operation) {
  // The window must be covered and the operation must appear exactly in permissions.
  return window_in_capability(capability, label) &&
         std::ranges::find(capability.permissions, operation) != capability.permissions.end();
}

bool url_in_scope(const Capability& capability, std::string_view url) {
  const auto place = parse_place(url);
  // Only https addresses can be in scope, even if a pattern names http.
  if (!place || place->scheme != "https") return false;
  return std::ranges::any_of(capability.open_url_scope,
                             [&](std::string_view pattern) { return matches(pattern, *place); });
}

}  // namespace brimlow::shell
