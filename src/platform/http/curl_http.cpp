#include <curl/curl.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <mutex>

#include "platform/http/http.hpp"
#include "util/text.hpp"

namespace brimlow::platform {
namespace {

// Name lookups and TLS sessions are shared by every session of the process, so that the next
// upload to a server resumes where the last one left; connections are not (each operation opens
// its own).
struct SharedCaches {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

SharedCaches& shared_caches() {
  static SharedCaches caches;
  return caches;
}

void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SharedCaches*>(user)->locks[data].lock();
}
void unlock_shared(CURL*, curl_lock_data data, void* user) {
  static_cast<SharedCaches*>(user)->locks[data].unlock();
}

std::expected<void, std::string> init_library_once() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] {
    // A peer that closes the connection while we write must give an error, not end the program.
    ::signal(SIGPIPE, SIG_IGN);
    result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) return;
    SharedCaches& caches = shared_caches();
    caches.handle = curl_share_init();
    if (!caches.handle) return;
    curl_share_setopt(caches.handle, CURLSHOPT_LOCKFUNC, lock_shared);
    curl_share_setopt(caches.handle, CURLSHOPT_UNLOCKFUNC, unlock_shared);
    curl_share_setopt(caches.handle, CURLSHOPT_USERDATA, &caches);
    curl_share_setopt(caches.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(caches.handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  });
  if (result != CURLE_OK) {
    return std::unexpected(fmt::format("cannot set up libcurl: {}", curl_easy_strerror(result)));
  }
  return {};
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

bool has_header(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& header) {
    return util::equal_ignoring_ascii_case(header.first, name);
  });
}

// What the callbacks collect while one request runs.
struct Transfer {
  CURL* easy = nullptr;
  HttpReply answer;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx): forget what the earlier one said.
    transfer.answer.retry_after.reset();
    return length;
  }
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return length;  // the end of an interim answer
    curl_off_t declared = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > static_cast<curl_off_t>(kMaxAnswerBytes)) {
      transfer.answer.declared_too_large = true;
      return 0;  // stops the transfer before the body
    }
    return length;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos &&
      util::equal_ignoring_ascii_case(line.substr(0, colon), "Retry-After")) {
    transfer.answer.retry_after = std::string(line.substr(colon + 1));
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string& body = transfer.answer.body;
  const std::size_t room = kMaxAnswerBytes - body.size();
  if (length > room) {
    body.append(data, room);
    transfer.answer.overflowed = true;
    return 0;  // stops reading
  }
  body.append(data, length);
  return length;
}

HttpFailure::Kind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpFailure::Kind::kTimeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return HttpFailure::Kind::kConnect;
    default: return HttpFailure::Kind::kOther;
  }
}

class CurlSession final : public HttpSession {
 public:
  CurlSession(CURL* easy, std::string user_agent)
      : easy_(easy), user_agent_(std::move(user_agent)) {}
  ~CurlSession() override { curl_easy_cleanup(easy_); }
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  std::expected<HttpReply, HttpFailure> send(const HttpRequest& request,
                                             std::chrono::milliseconds time_limit) override {
    for (const auto& [name, value] : request.headers) {
      if (!is_valid_header_value(name) || !is_valid_header_value(value)) {
        return std::unexpected(HttpFailure{HttpFailure::Kind::kOther, "invalid header value"});
      }
    }
    if (time_limit.count() <= 0) {
      return std::unexpected(HttpFailure{HttpFailure::Kind::kTimeout, "no time left"});
    }

    // Keeps the session's open connection and name cache; every option is set afresh.
    curl_easy_reset(easy_);
    Transfer transfer{easy_, {}};
    char error_text[CURL_ERROR_SIZE] = {};
    Slist headers;
    const bool with_body = request.method == "POST" || request.method == "PUT";
    bool formed = true;
    for (const auto& [name, value] : request.headers) {
      formed = formed && append(headers, value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would wait for "100 Continue" before a large body, and label a body it posts as a
    // form; neither is ours to send.
    formed = formed && append(headers, "Expect:");
    if (with_body && !has_header(request, "Content-Type")) {
      formed = formed && append(headers, "Content-Type:");
    }
    if (!formed) return std::unexpected(HttpFailure{HttpFailure::Kind::kOther, "out of memory"});

    if (CURLSH* caches = shared_caches().handle) curl_easy_setopt(easy_, CURLOPT_SHARE, caches);
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &transfer);
    if (request.method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (with_body) {
      // The body is sent from the caller's memory, not copied.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(
          easy_, CURLOPT_POSTFIELDS,
          request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
      if (request.method != "POST") {
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    } else {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode code = curl_easy_perform(easy_);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    const bool stopped_by_us = transfer.answer.declared_too_large || transfer.answer.overflowed;
    if (code != CURLE_OK && !(stopped_by_us && code == CURLE_WRITE_ERROR)) {
      std::string description = error_text[0] ? error_text : curl_easy_strerror(code);
      return std::unexpected(HttpFailure{failure_kind(code), std::move(description)});
    }
    transfer.answer.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
    return std::move(transfer.answer);
  }

 private:
  CURL* easy_;
  std::string user_agent_;
};

}  // namespace

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

std::expected<std::unique_ptr<HttpSession>, std::string> make_http_session(
    std::string_view user_agent) {
  if (auto ready = init_library_once(); !ready) return std::unexpected(ready.error());
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(std::string("cannot create a libcurl handle"));
  return std::make_unique<CurlSession>(easy, std::string(user_agent));
}

}  // namespace brimlow::platform
