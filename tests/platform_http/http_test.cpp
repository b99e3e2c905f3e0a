// The HTTP layer under each policy: where the cap ends an answer, what the caller's head and
// chunk callbacks see, and how a failure says where the exchange stood.
#include "platform/http/http.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/loopback_http.hpp"

namespace brimlow::platform {
namespace {

constexpr std::uint64_t kCap = 1000;

// Each case gets a fresh session whose body cap is kCap and whose over-cap rule and redirect limit
// come from the case, sends one GET to the loopback server, and then checks one of two things: the
// failure's kind and stage, or the reply's status, body, flags and how often the head callback
// ran.
TEST(HttpLayer, CapsAndCallbacksFollowThePolicy) {
  test::LoopbackHttpServer server;
  ASSERT_TRUE(server.running());
  // One byte over the cap: under kKeepFirst the streamed case expects exactly the first 1000 of
  // these 1001 bytes.
  const std::string big(kCap + 1, 'b');
  server.set("/small", 200, "hello");
  server.set("/declared", 404, big);
  // Both this route and "/declared" carry the same 1001 bytes. The cases expect "/declared" to be
  // refused before its head reaches the callback, and this one only once the body passes the cap,
  // so the trailing false is what sets them apart.
  server.set("/streamed", 200, big, false);
  // A 302 with an empty body pointing at "/small": with max_redirects 0 the 302 itself is the
  // reply, and with 1 the reply is "/small"'s 200 "hello".
  server.set("/hop", {302, std::make_shared<const std::string>(), true, server.url("/small")});

  struct Case {
    const char* name;
    const char* path;
    OverCap over_cap;
    long max_redirects;
    bool stream;
    bool decline;
    // The reply; or, when `failure` is set, the failure's kind and stage.
    std::uint16_t status = 0;
    std::string body;
    // With `failure` left empty the case expects a reply. `stage` only matters when `failure` is
    // set: the declared-too-large failure keeps the kRequest default, while the streamed one
    // expects kBody.
    bool overflowed = false;
    bool declared_too_large = false;
    std::optional<HttpFailure::Kind> failure = std::nullopt;
    HttpFailure::Stage stage = HttpFailure::Stage::kRequest;
  };
  const Case cases[] = {
      {"kept whole", "/small", OverCap::kKeepFirst, 0, false, false, 200, "hello"},
      {"declared too large, kept", "/declared", OverCap::kKeepFirst, 0, false, false, 404, "",
       false, true},
      {"streamed too large, kept", "/streamed", OverCap::kKeepFirst, 0, false, false, 200,
       std::string(kCap, 'b'), true},
      {"declared too large, failed", "/declared", OverCap::kFail, 0, false, false, 0, "", false,
       false, HttpFailure::Kind::kTooLarge},
      {"streamed too large, failed", "/streamed", OverCap::kFail, 0, true, false, 0, "", false,
       false, HttpFailure::Kind::kTooLarge, HttpFailure::Stage::kBody},
      {"streamed to the callback", "/small", OverCap::kFail, 0, true, false, 200, "hello"},
      {"declined at the head", "/small", OverCap::kFail, 0, false, true, 200, ""},
      {"a redirect not followed is the answer", "/hop", OverCap::kFail, 0, false, false, 302, ""},
      {"a redirect followed", "/hop", OverCap::kFail, 1, false, false, 200, "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = make_http_session("test", HttpPolicy{.schemes = Schemes::kHttpAndHttps,
                                                        .max_redirects = c.max_redirects,
                                                        .redirect_schemes = Schemes::kHttpAndHttps,
                                                        .max_body = kCap,
                                                        .over_cap = c.over_cap});
    ASSERT_TRUE(session) << session.error();
    std::string streamed;
    int heads = 0;
    HttpRequest request{.method = "GET", .url = server.url(c.path)};
    // Returning false declines the body. In "declined at the head" the reply still has status 200,
    // but its body is empty and `declined` is true.
    request.on_head = [&](std::uint16_t, std::optional<std::uint64_t>) {
      ++heads;
      return !c.decline;
    };
    if (c.stream) {
      request.on_chunk = [&](std::span<const std::uint8_t> chunk) {
        streamed.append(chunk.begin(), chunk.end());
      };
    }
    auto reply = (*session)->send(request, std::chrono::seconds(10));
    if (c.failure) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, *c.failure) << reply.error().description;
      EXPECT_EQ(reply.error().stage, c.stage);
      // Also holds for the non-streaming failure, where `streamed` is never written.
      EXPECT_EQ(streamed, "");  // nothing of a body over the cap is handed on
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().description;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(c.stream ? streamed : reply->body, c.body);
    EXPECT_EQ(reply->overflowed, c.overflowed);
    EXPECT_EQ(reply->declared_too_large, c.declared_too_large);
    EXPECT_EQ(reply->declined, c.decline);
    // A body refused for its declared size never reaches on_head. Every other case calls it
    // exactly once, including the followed redirect, so the 302 hop's head is not handed to the
    // caller.
    EXPECT_EQ(heads, c.declared_too_large ? 0 : 1);
  }
}

// Four header sets each break one rule: a CR/LF in a value, a colon in a name, an empty name, and
// a newline in a name. Each must fail as kMalformed, and a zero timeout must fail as kTimeout.
TEST(HttpLayer, RefusesWhatItCannotSendSafelyBeforeSendingIt) {
  test::LoopbackHttpServer server;
  ASSERT_TRUE(server.running());
  auto session = make_http_session("test", HttpPolicy{.schemes = Schemes::kHttpAndHttps});
  ASSERT_TRUE(session);
  const std::vector<std::pair<std::string, std::string>> bad_headers[] = {
      {{"X-Id", "a\r\nX-Evil: 1"}}, {{"X-Id:", "a"}}, {{"", "a"}}, {{"X\nId", "a"}}};
  for (const auto& headers : bad_headers) {
    auto reply = (*session)->send({.method = "GET", .url = server.url("/"), .headers = headers},
                                  std::chrono::seconds(10));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpFailure::Kind::kMalformed) << headers[0].first;
  }
  auto no_time =
      (*session)->send({.method = "GET", .url = server.url("/")}, std::chrono::milliseconds(0));
  ASSERT_FALSE(no_time);
  EXPECT_EQ(no_time.error().kind, HttpFailure::Kind::kTimeout);
  // Covers all five sends above: none of them may have reached the server.
  EXPECT_TRUE(server.requests().empty());

  // A user agent with CR/LF is refused when the session is made, not when it sends.
  EXPECT_FALSE(make_http_session("agent\r\nX-Evil: 1", {}));
  // The name states the expectation: a default-constructed policy must refuse a plain http address
  // with kScheme.
  auto https_only = make_http_session("test", {});
  ASSERT_TRUE(https_only);
  auto plain =
      (*https_only)->send({.method = "GET", .url = server.url("/")}, std::chrono::seconds(10));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, HttpFailure::Kind::kScheme);
}

// Each way an exchange fails has its kind and a description in the program's words, which a
// notice may quote; the library's own words are kept apart for the trace.
TEST(HttpLayer, FailuresAreDescribedInTheProgramsWords) {
  test::LoopbackHttpServer server;
  ASSERT_TRUE(server.running());
  using Route = test::LoopbackHttpServer::Route;
  // The expected kinds show that `raw` text is sent as the whole answer: a bare line without a
  // status line, a garbled status, and a head promising 100 bytes that delivers only the 5 of
  // "short".
  server.set("/nohead", Route{.raw = "hello\n"});
  server.set("/badstatus", Route{.raw = "HTTP/1.1 abc\r\n\r\n"});
  server.set("/reset", Route{.reset = true});
  server.set("/short", Route{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"});
  // The redirect target's scheme is outside redirect_schemes. The expected description names the
  // redirect, which keeps it apart from an ftp address given directly.
  server.set("/toftp",
             Route{302, std::make_shared<const std::string>(), true, "ftp://127.0.0.1/x"});
  const struct {
    const char* name;
    std::string url;
    Schemes schemes;
    HttpFailure::Kind kind;
    const char* description;
  } cases[] = {
      {"an answer without an HTTP head (HTTP/0.9)", server.url("/nohead"), Schemes::kHttpAndHttps,
       HttpFailure::Kind::kNotHttp, "the server's answer is not HTTP"},
      {"a status line that is not HTTP's", server.url("/badstatus"), Schemes::kHttpAndHttps,
       HttpFailure::Kind::kNotHttp, "the server's answer is not HTTP"},
      {"a connection reset", server.url("/reset"), Schemes::kHttpAndHttps,
       HttpFailure::Kind::kOther, "the connection broke while receiving"},
      {"a body cut short", server.url("/short"), Schemes::kHttpAndHttps, HttpFailure::Kind::kOther,
       "the answer was cut short"},
      {"a refused connection", "http://127.0.0.1:1/", Schemes::kHttpAndHttps,
       HttpFailure::Kind::kConnect, "no connection could be made"},
      {"plain HTTP where only HTTPS is spoken", server.url("/nohead"), Schemes::kHttpsOnly,
       HttpFailure::Kind::kScheme, "the address uses a scheme that is not allowed"},
      {"an ftp address", "ftp://127.0.0.1/x", Schemes::kHttpAndHttps, HttpFailure::Kind::kScheme,
       "the address uses a scheme that is not allowed"},
      {"a redirect to ftp", server.url("/toftp"), Schemes::kHttpAndHttps,
       HttpFailure::Kind::kScheme, "a redirect leads to a scheme that is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // max_redirects is 1, so the "/toftp" hop is attempted and refused for its scheme instead of
    // coming back as a 302 answer.
    auto session =
        make_http_session("test", HttpPolicy{.schemes = c.schemes,
                                             .max_redirects = 1,
                                             .redirect_schemes = Schemes::kHttpAndHttps});
    ASSERT_TRUE(session);
    auto reply = (*session)->send({.method = "GET", .url = c.url}, std::chrono::seconds(30));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, c.kind) << reply.error().detail;
    EXPECT_EQ(reply.error().description, c.description) << reply.error().detail;
    // The library's own wording must always be kept in `detail`, even when `description` is fixed
    // text.
    EXPECT_FALSE(reply.error().detail.empty());
  }
}

}  // namespace
}  // namespace brimlow::platform
