// Error answers of a share server turned into codes and sentences, through a real request.

#include <gtest/gtest.h>

#include "share/client.hpp"
#include "share/share_fixture.hpp"
#include "support/loopback_http.hpp"

namespace brimlow::share::test {
namespace {

struct ErrorRow {
  const char* what;
  Scripted answer;
  std::uint64_t file_size;
  std::string code;
  std::string message;  // "{L}" stands for the server's label
  std::optional<std::string> server_message;
  std::optional<std::uint64_t> max_bytes;
  std::optional<std::uint64_t> retry_after;
};

std::string with_label(std::string text, const std::string& label) {
  for (auto at = text.find("{L}"); at != std::string::npos; at = text.find("{L}")) {
    text.replace(at, 3, label);
  }
  return text;
}

class ShareErrorTest : public ShareTest {
 protected:
  std::expected<std::string, ShareError> get(std::uint64_t file_size) {
    auto client = build_share_client(server_.address(), std::nullopt);
    EXPECT_TRUE(client);
    return send_share_request(share_request(*client, "GET", "/x"), *client, file_size, {});
  }
};

TEST_F(ShareErrorTest, EveryErrorAnswerHasItsCodeSentenceAndDetails) {
  const std::string big(1 << 20, 'x');
  const std::vector<ErrorRow> rows = {
      {"404 without body",
       {404},
       0,
       "session_not_found",
       "The upload session on {L} expired. Try again."},
      {"500 with empty code and spaced words",
       {500, R"({"error":"","message":"  disk \n  full  "})"},
       0,
       "server",
       "{L} is not available right now (HTTP 500). Try again later.",
       "disk full"},
      {"403 blocked", {403, R"({"error":"blocked"})"}, 0, "blocked", "{L} refused this upload."},
      {"401", {401}, 0, "forbidden", "{L} refused this upload."},
      {"400", {400}, 0, "invalid_request", "{L} rejected the request."},
      {"422", {422}, 0, "invalid_request", "{L} rejected the request."},
      {"410 session_expired",
       {410, R"({"error":"session_expired"})"},
       0,
       "session_expired",
       "The upload session on {L} expired. Try again."},
      {"409 chunk_missing",
       {409, R"({"error":"chunk_missing"})"},
       0,
       "chunk_missing",
       "The upload arrived damaged at {L}. Try again."},
      {"400 checksum_mismatch",
       {400, R"({"error":"checksum_mismatch"})"},
       0,
       "checksum_mismatch",
       "The upload arrived damaged at {L}. Try again."},
      {"422 chunk_invalid",
       {422, R"(["chunk_invalid"])"},
       0,
       "chunk_invalid",
       "The upload arrived damaged at {L}. Try again."},
      {"415", {415}, 0, "unsupported_type", "{L} does not accept this kind of file."},
      {"507",
       {507},
       0,
       "storage_full",
       "{L} has no room for new uploads right now. Try again later."},
      {"429 with Retry-After 30",
       {429, "", {{"Retry-After", "30"}}},
       0,
       "rate_limited",
       "Too many uploads for now. Try again in 30 seconds.",
       std::nullopt,
       std::nullopt,
       30},
      {"429 body wait wins",
       {429, R"({"retryAfterSeconds":61})", {{"Retry-After", "30"}}},
       0,
       "rate_limited",
       "Too many uploads for now. Try again in 2 minutes.",
       std::nullopt,
       std::nullopt,
       61},
      {"429 with +5 and spaces",
       {429, "", {{"Retry-After", " +5 "}}},
       0,
       "rate_limited",
       "Too many uploads for now. Try again in 5 seconds.",
       std::nullopt,
       std::nullopt,
       5},
      {"429 with a date",
       {429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
       0,
       "rate_limited",
       "Too many uploads for now. Try again in a minute."},
      {"413 with maxBytes",
       {413, R"({"maxBytes":10485760,"retryAfterSeconds":5})"},
       12582912,
       "file_too_large",
       "This capture is 12 MB; the share limit is 10 MB.",
       std::nullopt,
       10485760},
      {"413 without maxBytes",
       {413},
       12582912,
       "file_too_large",
       "This capture is 12 MB, more than {L} accepts."},
      {"302",
       {302, "", {{"Location", "/followed"}}},
       0,
       "server",
       "{L} redirected the upload somewhere else; Brimlow does not follow that."},
      {"418", {418}, 0, "server", "{L} answered HTTP 418."},
      {"503", {503}, 0, "server", "{L} is not available right now (HTTP 503). Try again later."},
      {"a code of the server's own",
       {400, R"({"error":"Quota_Hit","message":"slow\u0007 down"})"},
       0,
       "Quota_Hit",
       "{L} answered HTTP 400.",
       "slow down"},
      {"a long server message",
       {500, R"({"message":")" + std::string(300, 'm') + R"("})"},
       0,
       "server",
       "{L} is not available right now (HTTP 500). Try again later.",
       std::string(200, 'm')},
      {"a blank server message",
       {500, R"({"message":" \n\t "})"},
       0,
       "server",
       "{L} is not available right now (HTTP 500). Try again later."},
      {"a body with a repeated key is no body",
       {403, R"({"error":"x","error":"blocked"})"},
       0,
       "forbidden",
       "{L} refused this upload."},
      {"a wrongly typed body is no body",
       {429, R"({"retryAfterSeconds":-1})"},
       0,
       "rate_limited",
       "Too many uploads for now. Try again in a minute."},
      {"404 declaring 1 MB is not read",
       {404, big},
       0,
       "session_not_found",
       "The upload session on {L} expired. Try again."},
      {"413 streaming 1 MB is cut at 64 KiB",
       {413, big, {}, /*streamed=*/true},
       7 << 20,
       "file_too_large",
       "This capture is 7 MB, more than {L} accepts."},
  };
  const std::string label = server_label(server_.address());
  for (const ErrorRow& row : rows) {
    SCOPED_TRACE(row.what);
    server_.script("other", {row.answer});
    auto answer = get(row.file_size);
    ASSERT_FALSE(answer);
    const ShareError& error = answer.error();
    EXPECT_EQ(error.code, row.code);
    EXPECT_EQ(error.message, with_label(row.message, label));
    EXPECT_EQ(error.server_message, row.server_message);
    EXPECT_EQ(error.max_bytes, row.max_bytes);
    EXPECT_EQ(error.retry_after_seconds, row.retry_after);
    EXPECT_EQ(error.status, static_cast<std::uint16_t>(row.answer.status));
  }
  // The redirect was not followed.
  for (const auto& request : server_.requests()) EXPECT_EQ(request.target, "/x");
}

TEST_F(ShareErrorTest, FailuresWithoutAnAnswer) {
  // Nothing listens on a port that a server has just given up.
  std::string closed_address;
  {
    ShareServer gone;
    closed_address = gone.address();
  }
  auto client = build_share_client(closed_address, std::nullopt);
  ASSERT_TRUE(client);
  // The sentences name no cause; the debug trace does.
  ::setenv("BRIMLOW_DEBUG", "1", 1);
  testing::internal::CaptureStderr();
  auto refused = send_share_request(share_request(*client, "GET", "/x"), *client, 0, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error(),
      (ShareError{.code = "network", .message = fmt::format("Cannot reach {}.", client->label)}));

  server_.script("other", {Scripted{.stall = true}});
  auto slow_client = build_share_client(server_.address(), std::nullopt);
  auto slow = send_share_request(share_request(*slow_client, "GET", "/x"), *slow_client, 0,
                                 Deadline::after(std::chrono::milliseconds(300)));
  const std::string trace = testing::internal::GetCapturedStderr();
  ::unsetenv("BRIMLOW_DEBUG");
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message, fmt::format("{} did not answer in time.", slow_client->label));
  for (const std::string& label : {client->label, slow_client->label}) {
    const std::string line = fmt::format("[brimlow] share: the exchange with {} failed: ", label);
    const auto at = trace.find(line);
    ASSERT_NE(at, std::string::npos) << trace;
    EXPECT_GT(trace.find('\n', at), at + line.size()) << "a cause follows: " << trace;
  }

  // A header value with a line break could smuggle a header of its own: refused unsent.
  client = build_share_client(server_.address(), std::string("id\r\nX-Evil: 1"));
  const auto before = server_.requests().size();
  auto forged = send_share_request(share_request(*client, "GET", "/x"), *client, 0, {});
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().code, "network");
  EXPECT_EQ(forged.error().message,
            fmt::format("Cannot reach {}: invalid header value.", client->label));
  EXPECT_EQ(server_.requests().size(), before);
}

// A server that answers wrongly is named in the program's words, not the HTTP library's.
TEST_F(ShareErrorTest, BrokenAnswersAreToldInTheProgramsWords) {
  brimlow::test::LoopbackHttpServer broken;
  ASSERT_TRUE(broken.running());
  const struct {
    const char* what;
    brimlow::test::LoopbackHttpServer::Route route;
    const char* cause;
  } cases[] = {
      {"an answer without an HTTP head", {.raw = "hello\n"}, "the server's answer is not HTTP"},
      {"a reset connection", {.reset = true}, "the connection broke while receiving"},
      {"a body cut short",
       {.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort"},
       "the answer was cut short"},
  };
  const std::string base = broken.url("");
  auto client = build_share_client(base, std::nullopt);
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    broken.set("/x", c.route);
    auto answer = send_share_request(share_request(*client, "GET", "/x"), *client, 0, {});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              (ShareError{.code = "network",
                          .message = fmt::format("Cannot reach {}: {}.", client->label, c.cause)}));
  }
}

TEST(ShareTexts, SizesWaitsAndCharacters) {
  const std::vector<std::pair<std::uint64_t, std::string>> megabytes = {
      {26214400, "25 MB"}, {1500000, "1.4 MB"}, {0, "0 MB"}, {30000, "0 MB"}, {12582912, "12 MB"}};
  for (const auto& [bytes, text] : megabytes) EXPECT_EQ(megabyte_text(bytes), text) << bytes;
  const std::vector<std::pair<std::uint64_t, std::string>> sizes = {
      {1, "1 bytes"},     {1023, "1023 bytes"}, {1024, "1 KB"},
      {262143, "256 KB"}, {1048575, "1024 KB"}, {16777217, "16 MB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(size_text(bytes), text) << bytes;
  const std::vector<std::pair<std::uint64_t, std::string>> waits = {
      {0, "0 seconds"},  {1, "1 second"},   {59, "59 seconds"},  {60, "1 minute"},
      {61, "2 minutes"}, {90, "2 minutes"}, {3600, "60 minutes"}};
  for (const auto& [seconds, text] : waits) EXPECT_EQ(retry_wait_text(seconds), text) << seconds;
  EXPECT_EQ(first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_chars("ab", 5), "ab");
}

TEST(ShareTexts, ErrorJsonLeavesAbsentFieldsOut) {
  EXPECT_EQ(
      share_error_to_json(file_too_large_error(31457280, 26214400)).dump(),
      R"({"code":"file_too_large","message":"This capture is 30 MB; the share limit is 25 MB.","maxBytes":26214400})");
  ShareError full{"rate_limited", "m", "said", 1, 2, 429};
  EXPECT_EQ(
      share_error_to_json(full).dump(),
      R"({"code":"rate_limited","message":"m","serverMessage":"said","maxBytes":1,"retryAfterSeconds":2})");
}

}  // namespace
}  // namespace brimlow::share::test
