// The updater's HTTP client: a short chain of redirects to allowed schemes, and one plain sentence
// for each way a request fails.
#include "platform/updater/http_get.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "support/loopback_http.hpp"
#include "support/test_servers.hpp"

namespace brimlow::platform {
namespace {

// An HTTPS server on loopback whose certificate no system store holds.
class UntrustedTlsServer {
 public:
  explicit UntrustedTlsServer(const std::filesystem::path& folder) {
    const auto cert = (folder / "cert.pem").string();
    const auto key = (folder / "key.pem").string();
    const std::string make = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout '{}' -out '{}' -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -days 1 >/dev/null 2>&1",
        key, cert);
    // A nonzero exit from the shell leaves server_ empty, and nothing below runs.
    if (std::system(make.c_str()) != 0) return;
    server_.emplace(cert.c_str(), key.c_str());
    if (!server_->is_valid()) return;
    server_->Get("/file", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("the manifest", "application/json");
    });
    // The system picks the port and binds it before listening, so url() knows the port before any
    // request.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The constructor then spins until the listener runs, so the first request cannot arrive
    // before the server accepts.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  // Stops and joins only when the thread was started; an early return in the constructor leaves
  // nothing to stop.
  ~UntrustedTlsServer() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }
  // Both a started thread and a bound positive port are required.
  bool running() const { return thread_.joinable() && port_ > 0; }
  std::string url(const std::string& path) const {
    return fmt::format("https://127.0.0.1:{}{}", port_, path);
  }

 private:
  std::optional<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// Each case sets up routes, fetches one address with the same limits, then checks either the body
// or the failure's kind, reason and sentence.
TEST(HttpGet, FollowsUpToFiveRedirectsAndNamesEachFailureInOneSentence) {
  test::TempDir folder;
  UntrustedTlsServer tls(folder.path());
  ASSERT_TRUE(tls.running()) << "openssl is needed (scripts/setup installs it)";
  test::LoopbackHttpServer server;
  ASSERT_TRUE(server.running());
  server.set("/file", 200, "the manifest");
  // A chain of `hops` redirects from /hop0 that ends at `last`.
  auto chain = [&](int hops, const std::string& last, std::size_t body = 0) {
    for (int hop = 0; hop < hops; ++hop) {
      const std::string next = hop + 1 == hops ? last : server.url("/hop" + std::to_string(hop + 1));
      server.set("/hop" + std::to_string(hop),
                 {302, std::make_shared<const std::string>(body, 'r'), true, next});
    }
  };
  using Kind = HttpError::Kind;
  // An empty kind means the fetch must succeed, and the reason and message are then unused.
  struct Case {
    const char* name;
    std::function<std::string()> serve;  // sets the routes up; answers the address to fetch
    Schemes redirect_schemes = Schemes::kHttpAndHttps;
    std::optional<Kind> kind = std::nullopt;  // none: the file arrives
    HttpError::Reason reason = HttpError::Reason::kOther;
    std::string message = "";
  };
  using Reason = HttpError::Reason;
  const Case cases[] = {
      {"one hop", [&] { return chain(1, server.url("/file")), server.url("/hop0"); }},
      {"five hops", [&] { return chain(5, server.url("/file")), server.url("/hop0"); }},
      {"six hops", [&] { return chain(6, server.url("/file")), server.url("/hop0"); },
       Schemes::kHttpAndHttps, Kind::kSend, Reason::kTooManyRedirects,
       "The update server redirected too many times."},
      {"a hop from https-only to plain http",
       [&] { return chain(1, server.url("/file")), server.url("/hop0"); }, Schemes::kHttpsOnly,
       Kind::kSend, Reason::kNotHttps, "The update address must use HTTPS."},
      {"a hop to a file", [&] { return chain(1, "file:///etc/hostname"), server.url("/hop0"); },
       Schemes::kHttpAndHttps, Kind::kSend, Reason::kNotHttps, "The update address must use HTTPS."},
      {"a hop to ftp",
       [&] { return chain(1, "ftp://127.0.0.1/brimlow.bin"), server.url("/hop0"); },
       Schemes::kHttpAndHttps, Kind::kSend, Reason::kNotHttps, "The update address must use HTTPS."},
      {"an ftp address", [&] { return std::string("ftp://127.0.0.1/brimlow.bin"); },
       Schemes::kHttpAndHttps, Kind::kBuild, Reason::kNotHttps, "The update address must use HTTPS."},
      {"a certificate outside the system store", [&] { return tls.url("/file"); },
       Schemes::kHttpAndHttps, Kind::kSend, Reason::kUntrustedCertificate,
       "The server's certificate is not trusted."},
      {"a server sending a byte at a time",
       [&] {
         // The drip route sends its body one byte at a time. With a one-second stall time, the
         // client gives up with kStalled.
         server.set("/slow", {200, std::make_shared<const std::string>("the manifest"), true, "",
                              /*drip=*/true});
         return server.url("/slow");
       },
       Schemes::kHttpAndHttps, Kind::kSend, Reason::kStalled, "The update server stopped answering."},
      {"a refused connection", [] { return std::string("http://127.0.0.1:1/file"); }, Schemes::kHttpAndHttps, Kind::kSend,
       Reason::kUnreachable, "No connection could be made to the update server."},
      {"an answer without an HTTP head",
       [&] {
         server.set("/v09", test::LoopbackHttpServer::Route{.raw = "the manifest"});
         return server.url("/v09");
       },
       Schemes::kHttpAndHttps, Kind::kSend, Reason::kNotHttp,
       "The update server's answer is not HTTP."},
      {"a reset connection",
       [&] {
         server.set("/reset", test::LoopbackHttpServer::Route{.reset = true});
         return server.url("/reset");
       },
       Schemes::kHttpAndHttps, Kind::kSend, Reason::kOther,
       "The connection to the update server broke off."},
      {"a redirect larger than the cap",
       [&] { return chain(2, server.url("/file"), 2000), server.url("/hop0"); },
       Schemes::kHttpAndHttps, Kind::kBody, Reason::kTooLarge,
       "The update server's answer is larger than expected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpGetRequest request;
    request.url = c.serve();
    // The starting address may be http or https in every case; only the redirect rule differs
    // between cases.
    request.schemes = Schemes::kHttpAndHttps;
    request.redirect_schemes = c.redirect_schemes;
    request.max_body = 1000;
    // Longer than the least speed needs to end the slow answer.
    request.timeout = std::chrono::seconds(60);
    request.stall_time = std::chrono::seconds(1);
    // Requests from earlier cases are skipped when checking that refused hops were not followed.
    const std::size_t seen_before = server.requests().size();
    ::setenv("BRIMLOW_DEBUG", "1", 1);
    testing::internal::CaptureStderr();
    auto answer = http_get(request);
    const std::string trace = testing::internal::GetCapturedStderr();
    ::unsetenv("BRIMLOW_DEBUG");
    if (!c.kind) {
      ASSERT_TRUE(answer) << answer.error().message << ": " << answer.error().cause;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(std::string(answer->body.begin(), answer->body.end()), "the manifest");
      continue;
    }
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, *c.kind) << answer.error().cause;
    EXPECT_EQ(answer.error().reason, c.reason) << answer.error().cause;
    EXPECT_EQ(answer.error().message, c.message) << answer.error().cause;
    // The library's own words go to the debug trace, and only there.
    EXPECT_NE(trace.find(fmt::format("[brimlow] update: GET {} failed: {}", request.url,
                                     answer.error().cause)),
              std::string::npos)
        << trace;
    // A hop that may not be followed is not.
    const auto seen = server.requests();
    // In every failing case, no request made since this case began may be a GET of /file; limits,
    // scheme refusals and size caps all stop before it.
    for (std::size_t i = seen_before; i < seen.size(); ++i) {
      EXPECT_FALSE(seen[i].starts_with("GET /file ")) << seen[i];
    }
  }
}

}  // namespace
}  // namespace brimlow::platform
