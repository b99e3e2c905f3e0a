#include "platform/updater/http_get.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <mutex>

namespace brimlow::platform {
namespace {

constexpr long kMaxRedirects = 5;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks share while one request runs.
struct Transfer {
  const HttpGetRequest* request = nullptr;
  CURL* curl = nullptr;
  HttpAnswer answer;
  bool head_seen = false;
  bool refused = false;
  bool too_large = false;
  bool unsuccessful = false;  // not 2xx: the body is not wanted
  std::uint64_t received = 0;
};

bool has_control_character(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

// The status and length become known with the first body byte (or at the end of an empty body).
bool take_head(Transfer& t) {
  if (t.head_seen) return !t.refused;
  t.head_seen = true;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.answer.status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    t.answer.content_length = static_cast<std::uint64_t>(length);
  }
  if (t.answer.status < 200 || t.answer.status > 299) {
    t.unsuccessful = true;
    return false;
  }
  if (t.answer.content_length && *t.answer.content_length > t.request->max_body) {
    t.too_large = true;
    return false;
  }
  if (t.request->on_head && !t.request->on_head(t.answer.status, t.answer.content_length)) {
    t.refused = true;
    return false;
  }
  if (!t.request->on_chunk && t.answer.content_length) {
    t.answer.body.reserve(static_cast<std::size_t>(*t.answer.content_length));
  }
  return true;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!take_head(t)) return CURL_WRITEFUNC_ERROR;
  t.received += n;
  if (t.received > t.request->max_body) {
    t.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (t.request->on_chunk) {
    t.request->on_chunk(std::span(bytes, n));
  } else {
    t.answer.body.insert(t.answer.body.end(), bytes, bytes + n);
  }
  return n;
}

std::string for_url(std::string_view what, std::string_view url) {
  return fmt::format("{} for url ({})", what, url);
}

}  // namespace

std::expected<HttpAnswer, HttpError> http_get(const HttpGetRequest& request) {
  init_curl_once();
  auto build_error = [&](std::string cause) {
    return std::unexpected(HttpError{HttpError::Kind::kBuild, for_url("builder error", request.url),
                                     std::move(cause)});
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_control_character(name) || has_control_character(value) ||
        name.find(':') != std::string::npos) {
      return build_error("a header holds a control character");
    }
  }
  if (has_control_character(request.url) || has_control_character(request.user_agent)) {
    return build_error("the address or the user agent holds a control character");
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return build_error("cannot create a transfer");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return build_error("out of memory");
    (void)headers.release();
    headers.reset(grown);
  }

  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  char error_text[CURL_ERROR_SIZE] = {};
  auto protocols_of = [](Schemes schemes) {
    return schemes == Schemes::kHttpsOnly ? "https" : "http,https";
  };
  const long timeout_ms = static_cast<long>(request.timeout.count());
  const bool set_up =
      curl_easy_setopt(curl.get(), CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, protocols_of(request.schemes)) ==
          CURLE_OK &&
      // Release files are commonly served through a redirect or two.
      curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
      curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
      curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR,
                       protocols_of(request.redirect_schemes)) == CURLE_OK &&
      // The body of a redirect is skipped, not kept; the cap still bounds what it may announce.
      curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.max_body)) == CURLE_OK &&
      curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
      curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
      curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
      curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &t) == CURLE_OK &&
      // Large bodies arrive in fewer, larger pieces.
      curl_easy_setopt(curl.get(), CURLOPT_BUFFERSIZE, 128L * 1024) == CURLE_OK;
  if (!set_up) return build_error("cannot set up the transfer");

  const CURLcode code = curl_easy_perform(curl.get());
  std::string cause = error_text[0] ? std::string(error_text) : curl_easy_strerror(code);
  if (code == CURLE_OK) take_head(t);  // an empty body never reached the write callback
  if (t.unsuccessful) {
    t.answer.body.clear();
    return std::move(t.answer);
  }
  if (t.refused) {
    return std::unexpected(HttpError{HttpError::Kind::kRefused, {}, "refused"});
  }
  if (t.too_large) {
    return std::unexpected(HttpError{HttpError::Kind::kBody,
                                     for_url("request or response body error", request.url),
                                     "response body too large"});
  }
  if (code == CURLE_OK) return std::move(t.answer);
  const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
  if (code == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(HttpError{HttpError::Kind::kBody,
                                     for_url("request or response body error", request.url),
                                     "response body too large"});
  }
  long last_status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &last_status);
  if (!t.head_seen &&
      (code == CURLE_TOO_MANY_REDIRECTS || (last_status >= 300 && last_status <= 399))) {
    // Too many hops, or a hop to a scheme that is not allowed (plain HTTP).
    return std::unexpected(HttpError{HttpError::Kind::kSend,
                                     for_url("error following redirect", request.url),
                                     std::move(cause), timed_out});
  }
  if (code == CURLE_UNSUPPORTED_PROTOCOL || code == CURLE_URL_MALFORMAT) {
    return build_error(std::move(cause));
  }
  // Once the head was in, what failed was the body.
  const bool body = t.head_seen;
  HttpError error{
      body ? HttpError::Kind::kBody : HttpError::Kind::kSend,
      for_url(body ? "request or response body error" : "error sending request", request.url),
      std::move(cause), timed_out};
  return std::unexpected(std::move(error));
}

std::string http_status_text(long status) {
  std::string_view phrase;
  switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 103: phrase = "Early Hints"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: phrase = "<unknown status code>"; break;
  }
  return fmt::format("{} {}", status, phrase);
}

}  // namespace brimlow::platform
