/*
 * Sends HTTP requests through one libcurl easy handle per session, within a per-session policy on
 * schemes, redirects, body size and least speed. make_http_session sets the library up once per
 * process, ignoring SIGPIPE and building a share handle for name lookups and TLS sessions with one
 * mutex per kind of shared data, then wraps a fresh easy handle. Each send checks the headers and
 * address, resets the handle, sets every option anew and points the header and write callbacks at
 * a Transfer on the stack that gathers status, length, Retry-After and body. Afterwards a write
 * error raised by the cap or by on_head becomes a reply, and any other library code becomes one of
 * the program's failure kinds and wordings.
 */
#include <curl/curl.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "platform/http/http.hpp"
#include "util/text.hpp"

namespace brimlow::platform {
namespace {

// Name lookups and TLS sessions shared by the sessions whose policy asks for it; connections are
// not (each session opens its own).
struct SharedCaches {
  // Stays null when curl_share_init failed; send then leaves sharing off, since it checks this
  // before setting CURLOPT_SHARE.
  CURLSH* handle = nullptr;
  // Indexed by curl_lock_data, so name lookups and TLS sessions each have their own mutex and
  // users of one never wait on the other.
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

// A function-local static: built on the first call and shared by every session in the process.
SharedCaches& shared_caches() {
  static SharedCaches caches;
  return caches;
}

// The access mode is ignored: shared and exclusive requests both take the mutex exclusively.
void lock_shared(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SharedCaches*>(user)->locks[data].lock();
}
void unlock_shared(CURL*, curl_lock_data data, void* user) {
  static_cast<SharedCaches*>(user)->locks[data].unlock();
}

// call_once makes concurrent first callers wait until setup ends, and `result` is kept, so every
// later call reports the same failure of curl_global_init.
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
    // A failed share handle is not reported: `result` stays CURLE_OK and sessions simply run
    // without shared caches.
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

// curl_slist_append returns the list's head, which is the held pointer itself once the list is
// non-empty; releasing first keeps reset from freeing that same list. On failure it returns null
// and the old list stays owned as it was.
bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (!next) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// Names compare without regard to ASCII case, so a caller's "content-type" counts as Content-Type.
bool has_header(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& header) {
    return util::equal_ignoring_ascii_case(header.first, name);
  });
}

// Bytes below 0x20 and DEL count, tab only when not allowed; the unsigned cast keeps bytes of 0x80
// and up, such as UTF-8, from reading as negative and counting.
bool is_control(char c, bool tab_allowed) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && !(tab_allowed && byte == '\t')) || byte == 0x7f;
}

bool has_control(std::string_view text, bool tab_allowed) {
  return std::any_of(text.begin(), text.end(), [&](char c) { return is_control(c, tab_allowed); });
}

bool is_valid_header(const std::pair<std::string, std::string>& header) {
  const auto& [name, value] = header;
  return !name.empty() && name.find(':') == std::string::npos && !has_control(name, false) &&
         !has_control(value, true);
}

// A comma-separated list as CURLOPT_PROTOCOLS_STR takes; any value but kHttpsOnly allows both.
const char* protocols_of(Schemes schemes) {
  return schemes == Schemes::kHttpsOnly ? "https" : "http,https";
}

// What the callbacks share while one request runs.
struct Transfer {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  const HttpPolicy* policy = nullptr;
  // Filled in by the callbacks and moved out by send when the exchange counts as answered.
  HttpReply reply;
  bool body_started = false;   // the final answer's head was taken
  bool too_large = false;      // OverCap::kFail and more than the cap
  std::uint64_t received = 0;  // body bytes taken, kept or handed on
};

// Each flag means a callback ended the transfer on purpose, so the CURLE_WRITE_ERROR that follows
// is not a failure of the exchange.
bool stopped_by_us(const Transfer& t) {
  return t.too_large || t.reply.declared_too_large || t.reply.overflowed || t.reply.declined;
}

// The status is clamped to 0..65535 before narrowing; a length of -1, meaning none was declared,
// leaves content_length empty.
void read_head(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.reply.status = static_cast<std::uint16_t>(std::clamp(status, 0L, 65535L));
  curl_off_t length = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    t.reply.content_length = static_cast<std::uint64_t>(length);
  }
}

// The final answer's status and length are known with the first body byte (or at the end of an
// empty body).
bool take_head(Transfer& t) {
  // Only the first call reads the head and asks on_head; later calls just repeat its answer, so
  // the extra call send makes after success never calls on_head twice.
  if (t.body_started) return !t.reply.declined;
  t.body_started = true;
  read_head(t);
  if (t.request->on_head && !t.request->on_head(t.reply.status, t.reply.content_length)) {
    t.reply.declined = true;
    return false;
  }
  // on_header has already stopped any answer declaring more than max_body, so this reservation
  // never exceeds the cap.
  if (!t.request->on_chunk && t.reply.content_length) {
    t.reply.body.reserve(static_cast<std::size_t>(*t.reply.content_length));
  }
  return true;
}

// Called for each header line of every answer in the chain, the status line and the closing blank
// line included; returning anything but `length` makes libcurl abort with CURLE_WRITE_ERROR.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new answer begins (after an interim 1xx or a redirect): forget what the earlier one said.
    t.reply.retry_after.reset();
    return length;
  }
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return length;  // the end of an interim answer
    curl_off_t declared = -1;
    curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // Example: max_body 65536 and "Content-Length: 100000" stop here, a redirect's own head
    // included; an undeclared length reads as -1 and never stops.
    if (declared > static_cast<curl_off_t>(t.policy->max_body)) {
      if (t.policy->over_cap == OverCap::kFail) {
        t.too_large = true;
      } else {
        t.reply.declared_too_large = true;
      }
      return 0;  // stops the transfer before the body
    }
    return length;
  }
  // The value is kept raw, with any space after the colon, and a later Retry-After line replaces
  // an earlier one.
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos &&
      util::equal_ignoring_ascii_case(line.substr(0, colon), "Retry-After")) {
    t.reply.retry_after = std::string(line.substr(colon + 1));
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // A declined head stops the transfer on its first body piece; stopped_by_us later reads
  // `declined` and returns the reply.
  if (!take_head(t)) return CURL_WRITEFUNC_ERROR;
  // `received` never exceeds max_body, so this never wraps. Example: cap 100, 90 received, a
  // 30-byte piece: room is 10; kKeepFirst keeps 10 bytes and sets overflowed, kFail keeps none and
  // sets too_large.
  const std::uint64_t room = t.policy->max_body - t.received;
  const bool over = length > room;
  if (over) {
    if (t.policy->over_cap == OverCap::kFail) {
      t.too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    length = static_cast<std::size_t>(room);
    t.reply.overflowed = true;
  }
  t.received += length;
  if (t.request->on_chunk) {
    t.request->on_chunk(std::span(reinterpret_cast<const std::uint8_t*>(data), length));
  } else {
    t.reply.body.append(data, length);
  }
  // After keeping a trimmed piece the error ends the transfer, and send still returns the reply
  // because `overflowed` is set.
  return over ? CURL_WRITEFUNC_ERROR : length;
}

struct CodeMeaning {
  HttpFailure::Kind kind;
  const char* words;
};

// The library's failure codes in the program's words: a notice quotes these, never the library.
CodeMeaning meaning_of(CURLcode code) {
  using Kind = HttpFailure::Kind;
  // Several TLS codes share one kind; any code not listed becomes kOther with general words.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return {Kind::kTimeout, "no whole answer within the time limit"};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return {Kind::kCertificate, "the server's certificate is not trusted"};
    case CURLE_COULDNT_RESOLVE_PROXY: return {Kind::kConnect, "the proxy's name is not known"};
    case CURLE_COULDNT_RESOLVE_HOST: return {Kind::kConnect, "the server's name is not known"};
    case CURLE_COULDNT_CONNECT: return {Kind::kConnect, "no connection could be made"};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED: return {Kind::kConnect, "no secure connection could be made"};
    case CURLE_TOO_MANY_REDIRECTS: return {Kind::kTooManyRedirects, "too many redirects"};
    // Also what an HTTP/0.9 reply gives; send() tells the two apart.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return {Kind::kScheme, "the address uses a scheme that is not allowed"};
    case CURLE_URL_MALFORMAT: return {Kind::kMalformed, "the address is not valid"};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return {Kind::kNotHttp, "the server's answer is not HTTP"};
    case CURLE_GOT_NOTHING: return {Kind::kOther, "the server closed the connection unanswered"};
    case CURLE_SEND_ERROR: return {Kind::kOther, "the connection broke while sending"};
    case CURLE_RECV_ERROR: return {Kind::kOther, "the connection broke while receiving"};
    case CURLE_PARTIAL_FILE: return {Kind::kOther, "the answer was cut short"};
    case CURLE_BAD_CONTENT_ENCODING: return {Kind::kOther, "the answer's body cannot be decoded"};
    case CURLE_OUT_OF_MEMORY: return {Kind::kOther, "out of memory"};
    default: return {Kind::kOther, "the exchange with the server failed"};
  }
}

// The address's scheme is one the policy allows, as the library reads the address.
bool scheme_allowed(const std::string& url, Schemes schemes) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  char* scheme = nullptr;
  bool allowed = false;
  // CURLU_GUESS_SCHEME gives an address without a scheme a guessed one, and
  // CURLU_NON_SUPPORT_SCHEME lets a scheme libcurl does not speak still be read; https passes
  // under either policy.
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(),
                   CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) {
    allowed =
        util::equal_ignoring_ascii_case(scheme, "https") ||
        (schemes == Schemes::kHttpAndHttps && util::equal_ignoring_ascii_case(scheme, "http"));
  }
  curl_free(scheme);
  curl_url_cleanup(parsed);
  return allowed;
}

class CurlSession final : public HttpSession {
 public:
  // Takes ownership of `easy`, freed by the destructor; copying is deleted so the handle is never
  // cleaned up twice.
  CurlSession(CURL* easy, std::string user_agent, HttpPolicy policy)
      : easy_(easy), user_agent_(std::move(user_agent)), policy_(policy) {}
  ~CurlSession() override { curl_easy_cleanup(easy_); }
  CurlSession(const CurlSession&) = delete;
  CurlSession& operator=(const CurlSession&) = delete;

  std::expected<HttpReply, HttpFailure> send(const HttpRequest& request,
                                             std::chrono::milliseconds time_limit) override {
    auto refuse = [](HttpFailure::Kind kind, std::string description) {
      return std::unexpected(
          HttpFailure{kind, HttpFailure::Stage::kRequest, std::move(description), {}});
    };
    // These checks run before the handle is reset, so a refused request leaves it as the last send
    // left it.
    if (!std::all_of(request.headers.begin(), request.headers.end(), is_valid_header)) {
      return refuse(HttpFailure::Kind::kMalformed, "invalid header value");
    }
    if (has_control(request.url, false)) {
      return refuse(HttpFailure::Kind::kMalformed, "the address holds a control character");
    }
    // libcurl reads a CURLOPT_TIMEOUT_MS of 0 as no limit, so a spent or negative limit is refused
    // here instead.
    if (time_limit.count() <= 0) return refuse(HttpFailure::Kind::kTimeout, "no time left");

    // Keeps the session's open connection and name cache; every option is set afresh.
    curl_easy_reset(easy_);
    // The callbacks get this address through HEADERDATA and WRITEDATA; it lives until
    // curl_easy_perform returns inside this call.
    Transfer t{easy_, &request, &policy_, {}};
    char error_text[CURL_ERROR_SIZE] = {};
    Slist headers;
    const bool with_body = request.method == "POST" || request.method == "PUT";
    bool formed = true;
    for (const auto& [name, value] : request.headers) {
      // libcurl drops a header written "Name:" with nothing after it, so an empty value goes as
      // "Name;", which it sends empty; "Expect:" and "Content-Type:" below use the dropping form
      // on purpose.
      formed = formed && append(headers, value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would wait for "100 Continue" before a large body, and label a body it posts as a
    // form; neither is ours to send.
    formed = formed && append(headers, "Expect:");
    if (with_body && !has_header(request, "Content-Type")) {
      formed = formed && append(headers, "Content-Type:");
    }
    if (!formed) return refuse(HttpFailure::Kind::kOther, "out of memory");

    // Shared only when the policy asks and the process-wide share handle exists.
    if (CURLSH* caches = shared_caches().handle; caches && policy_.share_caches) {
      curl_easy_setopt(easy_, CURLOPT_SHARE, caches);
    }
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_USERAGENT, user_agent_.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, protocols_of(policy_.schemes));
    // With max_redirects 0 a 3xx is not followed and comes back as an ordinary reply.
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, policy_.max_redirects > 0 ? 1L : 0L);
    if (policy_.max_redirects > 0) {
      curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, policy_.max_redirects);
      curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, protocols_of(policy_.redirect_schemes));
    }
    // Set on every send because curl_easy_reset returned all options to their defaults.
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(time_limit.count()));
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &t);
    if (policy_.receive_buffer > 0) {
      curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, policy_.receive_buffer);
    }
    // libcurl's low-speed check needs both a speed and a time, so it is set only when both are
    // positive.
    if (stall_check()) {
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, policy_.stall_bytes_per_second);
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(policy_.stall_time.count()));
    }
    if (request.method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else if (with_body) {
      // The body is sent from the caller's memory, not copied.
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      // An empty body is passed as "" with size 0, never a null pointer, which libcurl would take
      // as a cue to use its read callback.
      curl_easy_setopt(
          easy_, CURLOPT_POSTFIELDS,
          request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
      // PUT uses the same in-memory body as POST, with only the method name replaced.
      if (request.method != "POST") {
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
    } else {
      // Other methods, such as DELETE, go with no body.
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const auto started = std::chrono::steady_clock::now();
    const CURLcode code = curl_easy_perform(easy_);
    const auto took = std::chrono::steady_clock::now() - started;
    if (code == CURLE_OK) take_head(t);  // an empty body never reached the write callback
    // Checked before the success path because kFail also ends with CURLE_WRITE_ERROR; the stage is
    // kRequest when the declared length alone was too large.
    if (t.too_large) {
      return std::unexpected(
          HttpFailure{HttpFailure::Kind::kTooLarge,
                      t.body_started ? HttpFailure::Stage::kBody : HttpFailure::Stage::kRequest,
                      "the answer is larger than allowed",
                      {}});
    }
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && stopped_by_us(t))) {
      if (!t.body_started) read_head(t);  // stopped at the head, for its declared length
      return std::move(t.reply);
    }
    HttpFailure failed = failure(t, request, code, error_text);
    // Both limits end the transfer with the same code: one that ends before the time limit is
    // the least speed's.
    if (failed.kind == HttpFailure::Kind::kTimeout && stall_check() && took < time_limit) {
      failed.kind = HttpFailure::Kind::kStalled;
    }
    return std::unexpected(std::move(failed));
  }

 private:
  bool stall_check() const {
    return policy_.stall_bytes_per_second > 0 && policy_.stall_time.count() > 0;
  }

  // The detail quotes libcurl's error buffer when it was filled, else the code's generic library
  // text.
  HttpFailure failure(const Transfer& t, const HttpRequest& request, CURLcode code,
                      const char* error_text) const {
    const CodeMeaning meaning = meaning_of(code);
    HttpFailure failure{meaning.kind, HttpFailure::Stage::kRequest, meaning.words,
                        error_text[0] ? error_text : curl_easy_strerror(code)};
    long last_status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &last_status);
    // A begun body decides the stage before any redirect test, so a failure while reading a final
    // 3xx body reads kBody.
    if (t.body_started) {
      failure.stage = HttpFailure::Stage::kBody;
    } else if (policy_.max_redirects > 0 &&
               (code == CURLE_TOO_MANY_REDIRECTS || (last_status >= 300 && last_status <= 399))) {
      // Too many hops, or a hop to a scheme that is not allowed.
      failure.stage = HttpFailure::Stage::kRedirect;
    }
    // A refused scheme after a 3xx can only be the hop's target, since the starting address had
    // already been accepted.
    if (code == CURLE_UNSUPPORTED_PROTOCOL && failure.stage == HttpFailure::Stage::kRedirect) {
      failure.description = "a redirect leads to a scheme that is not allowed";
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL && scheme_allowed(request.url, policy_.schemes)) {
      // The address was fine, so the server's reply was the fault: one without an HTTP head.
      failure.kind = HttpFailure::Kind::kNotHttp;
      failure.description = "the server's answer is not HTTP";
    }
    return failure;
  }

  CURL* easy_;
  std::string user_agent_;
  HttpPolicy policy_;
};

}  // namespace

std::expected<std::unique_ptr<HttpSession>, std::string> make_http_session(
    std::string_view user_agent, HttpPolicy policy) {
  // Checked first so a bad user agent fails without touching the library.
  if (has_control(user_agent, false)) {
    return std::unexpected(std::string("the user agent holds a control character"));
  }
  // Global setup must finish before curl_easy_init, which would otherwise set the library up on
  // its own.
  if (auto ready = init_library_once(); !ready) return std::unexpected(ready.error());
  CURL* easy = curl_easy_init();
  if (!easy) return std::unexpected(std::string("cannot create a libcurl handle"));
  return std::make_unique<CurlSession>(easy, std::string(user_agent), policy);
}

}  // namespace brimlow::platform
