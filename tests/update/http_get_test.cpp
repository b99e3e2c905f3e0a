// The updater's HTTP client follows a short chain of redirects and nothing else.
#include "platform/updater/http_get.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/loopback_http.hpp"

namespace brimlow::platform {
namespace {

TEST(HttpGet, FollowsUpToFiveRedirectsToAllowedSchemesWithinTheCaps) {
  struct Case {
    const char* name;
    int hops;  // redirects before the file
    Schemes redirect_schemes;
    std::size_t redirect_body;  // bytes in each redirect's own body
    std::string error;          // empty: the file arrives
  };
  const Case cases[] = {
      {"one hop", 1, Schemes::kHttpAndHttps, 0, ""},
      {"five hops", 5, Schemes::kHttpAndHttps, 0, ""},
      {"six hops", 6, Schemes::kHttpAndHttps, 0, "error following redirect"},
      {"a hop to plain http", 1, Schemes::kHttpsOnly, 0, "error following redirect"},
      {"a redirect larger than the cap", 2, Schemes::kHttpAndHttps, 2000,
       "request or response body error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackHttpServer server;
    ASSERT_TRUE(server.running());
    server.set("/file", 200, "the manifest");
    for (int hop = 0; hop < c.hops; ++hop) {
      const std::string next = hop + 1 == c.hops ? "/file" : "/hop" + std::to_string(hop + 1);
      server.set(
          "/hop" + std::to_string(hop),
          {302, std::make_shared<const std::string>(c.redirect_body, 'r'), true, server.url(next)});
    }
    HttpGetRequest request;
    request.url = server.url("/hop0");
    request.schemes = Schemes::kHttpAndHttps;
    request.redirect_schemes = c.redirect_schemes;
    request.max_body = 1000;
    auto answer = http_get(request);
    if (c.error.empty()) {
      ASSERT_TRUE(answer) << answer.error().message << ": " << answer.error().cause;
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(std::string(answer->body.begin(), answer->body.end()), "the manifest");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message, c.error + " for url (" + request.url + ")")
          << answer.error().cause;
      for (const std::string& seen : server.requests()) {
        EXPECT_FALSE(seen.starts_with("GET /file ")) << seen;
      }
    }
  }
}

}  // namespace
}  // namespace brimlow::platform
