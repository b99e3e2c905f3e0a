#include "platform/url/url.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <locale.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <vector>

namespace brimlow::platform {
namespace {

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string text(raw);
  curl_free(raw);
  return text;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::vector<std::string_view> split_labels(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

// A host whose last label is a number is an IPv4 address for a browser, never a domain.
bool ends_in_number(std::string_view host) {
  auto labels = split_labels(host);
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         std::all_of(last.begin() + 2, last.end(), is_hex_digit);
}

bool is_dotted_decimal(std::string_view host) {
  const auto labels = split_labels(host);
  if (labels.size() != 4) return false;
  return std::all_of(labels.begin(), labels.end(), [](std::string_view label) {
    if (label.empty() || label.size() > 3) return false;
    if (label.size() > 1 && label[0] == '0') return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(label.data(), label.data() + label.size(), value);
    return ec == std::errc() && end == label.data() + label.size() && value <= 255;
  });
}

// The IPv6 address in the shortest form: lower-case hex, the first longest run of two or more
// zero pieces written as "::", no embedded IPv4 part.
std::optional<std::string> canonical_ipv6(const std::string& inner) {
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET6, inner.c_str(), bytes.data()) != 1) return std::nullopt;
  std::array<unsigned, 8> pieces{};
  for (std::size_t i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8u) | bytes[2 * i + 1];

  std::size_t compress = 8, best = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t run = 0;
    while (i + run < 8 && pieces[i + run] == 0) ++run;
    if (run > best) {
      best = run;
      compress = i;
    }
    i += run == 0 ? 1 : run;
  }

  std::string out = "[";
  bool skipping_zeros = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (skipping_zeros && pieces[i] == 0) continue;
    skipping_zeros = false;
    if (i == compress) {
      out += i == 0 ? "::" : ":";
      skipping_zeros = true;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// curl turns an international name into its IDNA form by reading the host in the calling
// thread's locale; the program runs under the C locale, so the conversion runs under a UTF-8
// locale for this thread alone.
std::optional<std::string> idna_host(CURLU* url) {
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return std::nullopt;
  const locale_t previous = uselocale(utf8);
  auto host = get_part(url, CURLUPART_HOST, CURLU_PUNYCODE);
  uselocale(previous);
  return host;
}

std::optional<std::string> canonical_host(CURLU* url) {
  auto host = get_part(url, CURLUPART_HOST);
  if (!host || host->empty()) return host;
  if (host->front() == '[') {
    // A browser refuses a zone ("%25eth0") in an address.
    if (get_part(url, CURLUPART_ZONEID)) return std::nullopt;
    if (host->size() < 2 || host->back() != ']') return std::nullopt;
    return canonical_ipv6(host->substr(1, host->size() - 2));
  }
  if (!is_ascii(*host)) {
    host = idna_host(url);
    if (!host || !is_ascii(*host)) return std::nullopt;
  }
  std::transform(host->begin(), host->end(), host->begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  // curl writes every IPv4 form in dotted decimal; a number-like host left over is no address.
  if (ends_in_number(*host) && !is_dotted_decimal(*host)) return std::nullopt;
  return host;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

}  // namespace

std::optional<AbsoluteUrl> parse_absolute_url(std::string_view text) {
  // curl reads a C string: an embedded NUL would silently cut the address short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  CurlUrl url(curl_url());
  if (!url) return std::nullopt;
  const std::string input(text);
  if (curl_url_set(url.get(), CURLUPART_URL, input.c_str(), 0) != CURLUE_OK) return std::nullopt;

  AbsoluteUrl out;
  auto scheme = get_part(url.get(), CURLUPART_SCHEME);
  auto host = canonical_host(url.get());
  if (!scheme || !host) return std::nullopt;
  out.scheme = std::move(*scheme);
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  out.host = std::move(*host);

  if (auto port_text = get_part(url.get(), CURLUPART_PORT)) {
    unsigned value = 0;
    auto [end, ec] =
        std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
    if (ec != std::errc() || end != port_text->data() + port_text->size() || value > 0xFFFF) {
      return std::nullopt;
    }
    if (default_port(out.scheme) != value) out.port = static_cast<std::uint16_t>(value);
  }
  out.user = get_part(url.get(), CURLUPART_USER).value_or("");
  out.password = get_part(url.get(), CURLUPART_PASSWORD).value_or("");
  out.path = get_part(url.get(), CURLUPART_PATH).value_or("");

  // curl drops a lone "#", which still makes an empty fragment for a browser; in an absolute
  // URL the first "#" always starts the fragment and a "?" before it always starts the query.
  const std::size_t hash = text.find('#');
  const std::size_t question = text.substr(0, hash).find('?');
  if (question != std::string_view::npos) {
    out.query = get_part(url.get(), CURLUPART_QUERY).value_or("");
  }
  if (hash != std::string_view::npos) {
    out.fragment = get_part(url.get(), CURLUPART_FRAGMENT).value_or("");
  }
  return out;
}

}  // namespace brimlow::platform
