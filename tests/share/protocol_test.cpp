// The whole upload against the loopback server: what is sent, retries, the link check and the
// time bound.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "share/share_fixture.hpp"
#include "util/diagnostics.hpp"

namespace brimlow::share::test {
namespace {

using namespace std::chrono_literals;

// The request's bytes as a string, comparable to what the server received.
std::string body_text(const UploadRequest& request) {
  return std::string(request.bytes.begin(), request.bytes.end());
}

TEST_F(ShareTest, UploadRegistersOnceAndSendsTheFileInChunks) {
  // The id the server returns has whitespace around it, which is trimmed before use and before
  // saving.
  server_.set_install_id("  install-1 \n");
  // 600000 bytes in 262144-byte chunks: two full chunks make 524288, leaving 75712 for the third.
  const UploadRequest request = png_request(600000);  // 3 chunks of 256 KiB
  auto link = upload_with_time_limit(app_, request);
  ASSERT_TRUE(link) << link.error().message;
  EXPECT_EQ(link->share_url, server_.address() + "/s/m1");
  EXPECT_EQ(link->delete_token, "delete-token-1");
  EXPECT_EQ(server_.uploaded_bytes(), body_text(request));
  EXPECT_EQ(live_settings().install_id, "install-1");  // saved trimmed

  // Registration sends only the app version and platform, as JSON.
  auto registered = server_.requests_to("register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].body, R"({"appVersion":"1.2.1","platform":"linux"})");
  EXPECT_EQ(registered[0].header("Content-Type"), "application/json");
  // Limits and register go without an install id; init, chunk and complete must carry it.
  for (const char* route : {"limits", "register"}) {
    for (const auto& r : server_.requests_to(route)) EXPECT_FALSE(r.header("X-Brimlow-Install"));
  }
  auto chunks = server_.requests_to("chunk");
  ASSERT_EQ(chunks.size(), 3u);
  // Chunks go in order to indexed paths under the upload id, each with the upload token and an
  // exact Content-Length.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].target, fmt::format("/api/upload/up-1/chunks/{}", i));
    EXPECT_EQ(chunks[i].header("Authorization"), "Bearer upload-token");
    EXPECT_EQ(chunks[i].header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(chunks[i].header("Content-Length"), std::to_string(chunks[i].body_size));
  }
  EXPECT_EQ(chunks[2].body_size, 600000u - 2 * 262144u);
  for (const char* route : {"init", "chunk", "complete"}) {
    for (const auto& r : server_.requests_to(route))
      EXPECT_EQ(r.header("X-Brimlow-Install"), "install-1");
  }
  EXPECT_EQ(server_.requests_to("complete").at(0).header("Authorization"), "Bearer upload-token");

  // The finished upload is saved to the history, equal to the returned link, and announced once.
  auto history = load_share_history(*app_);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0], *link);
  EXPECT_EQ(events_named("share:history").size(), 1u);

  // A second upload to the same server asks neither for limits nor for an id.
  ASSERT_TRUE(upload_with_time_limit(app_, png_request(10)));
  EXPECT_EQ(server_.requests_to("limits").size(), 1u);
  EXPECT_EQ(server_.requests_to("register").size(), 1u);
}

TEST_F(ShareTest, AnIdFromAServerNoLongerConfiguredIsNotSaved) {
  // The user picks another server while the registration is under way.
  server_.script("register", {Scripted{.body = R"({"installId":"old-server-id"})", .first = [this] {
                                         set_server("https://elsewhere.example");
                                       }}});
  ASSERT_TRUE(upload_with_time_limit(app_, png_request(10)));
  // The id still serves this upload's own init, but is not stored.
  EXPECT_EQ(server_.requests_to("init").at(0).header("X-Brimlow-Install"), "old-server-id");
  EXPECT_EQ(live_settings().install_id, "");
}

TEST_F(ShareTest, InitBodyIsByteExactAndAnEmptyFileIsOneEmptyChunk) {
  // A stored id means no register request.
  change_settings([](settings::Settings& s) { s.install_id = "stored-id"; });
  UploadRequest request = png_request(0);
  // 199 a's, a two-byte é, then tail.
  request.file_name = std::string(199, 'a') + "\xC3\xA9" + "tail";
  ASSERT_TRUE(upload_with_time_limit(app_, request));
  EXPECT_TRUE(server_.requests_to("register").empty());
  // Fixed key order and no spaces; the name is cut after é, keeping its two bytes whole and
  // dropping tail.
  EXPECT_EQ(
      server_.requests_to("init").at(0).body,
      R"({"filename":")" + std::string(199, 'a') +
          "\xC3\xA9"
          R"(","kind":"image","mime":"image/png","sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","size":0})");
  // An empty file still sends one chunk, of zero bytes.
  auto chunks = server_.requests_to("chunk");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].body_size, 0u);
  EXPECT_EQ(chunks[0].header("Content-Length"), "0");

  // Without a name, filename is sent as null.
  request.file_name.reset();
  ASSERT_TRUE(upload_with_time_limit(app_, request));
  EXPECT_NE(server_.requests_to("init").at(1).body.find(R"("filename":null)"), std::string::npos);
}

TEST_F(ShareTest, ChunksAreRetriedOnlyAfterNetworkAndServerFailures) {
  change_settings([](settings::Settings& s) { s.install_id = "stored-id"; });
  // Two 503 answers, then the default success.
  server_.script("chunk", {Scripted{503}, Scripted{503}});
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(upload_with_time_limit(app_, png_request(1000)));
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string lines = testing::internal::GetCapturedStderr();
  // The backoff waits 300 ms, then 600 ms: at least 900 ms in all.
  EXPECT_GE(took, 900ms);  // 300 ms, then 600 ms
  const std::string label = server_label(server_.address());
  EXPECT_EQ(
      lines,
      fmt::format(
          "[share] chunk 0 attempt 1: {0} is not available right now (HTTP 503). Try again later.\n"
          "[share] chunk 0 attempt 2: {0} is not available right now (HTTP 503). Try again "
          "later.\n",
          label));
  // Two failures plus the success.
  EXPECT_EQ(server_.requests_to("chunk").size(), 3u);

  // A 409 is not retried: one more request, and the upload fails with that status.
  server_.script("chunk", {Scripted{409}});
  auto conflict = upload_with_time_limit(app_, png_request(1000));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().status, 409);
  EXPECT_EQ(server_.requests_to("chunk").size(), 4u);

  // Three server errors use up the attempts: three more requests, and the error carries the last
  // status, 504.
  server_.script("chunk", {Scripted{500}, Scripted{502}, Scripted{504}});
  testing::internal::CaptureStderr();
  auto broken = upload_with_time_limit(app_, png_request(1000));
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().status, 504);
  EXPECT_EQ(server_.requests_to("chunk").size(), 7u);
  // Only the first upload reached complete.
  EXPECT_TRUE(server_.requests_to("complete").size() == 1u);
}

TEST_F(ShareTest, ALinkOffTheServerIsRefusedAndNothingIsCopiedOrStored) {
  const std::string host = "127.0.0.1";
  const int port = server_.port();
  // Each link differs from the server's address in one respect, and each must be refused.
  const std::vector<std::string> links = {
      fmt::format("http://{}:{}/s/m1", host, port + 1),     // another port
      fmt::format("http://localhost:{}/s/m1", port),        // another host
      fmt::format("https://{}:{}/s/m1", host, port),        // another scheme
      fmt::format("http://x.{}:{}/s/m1", "example", port),  // a sub-domain elsewhere
      fmt::format("http://user@{}:{}/s/m1", host, port),    // user information
      fmt::format("http://{}:{}/s/a b", host, port),        // a space
  };
  const std::string label = server_label(server_.address());
  for (const std::string& link : links) {
    SCOPED_TRACE(link);
    server_.set_share_url(link);
    testing::internal::CaptureStderr();
    auto result = upload_with_time_limit(app_, png_request(100));
    // Finishing refuses the link, so nothing reaches the clipboard or the history file.
    auto finished = finish_upload(*app_, result, std::nullopt);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(),
              invalid_response(fmt::format(
                  "{} answered with a link that is not on {}; it was not copied.", label, label)));
  }
  EXPECT_EQ(clipboard_text(), "");
  EXPECT_FALSE(std::filesystem::exists(shares_path()));
}

TEST_F(ShareTest, AServerIdNeverLeavesItsPathSegment) {
  change_settings([](settings::Settings& s) { s.install_id = "stored-id"; });
  // The server answers with an upload id holding slashes and dots.
  server_.script(
      "init",
      {Scripted{
          200,
          R"({"uploadId":"../../media/x","chunkBytes":262144,"totalChunks":1,"uploadToken":"t"})"}});
  ASSERT_TRUE(upload_with_time_limit(app_, png_request(10)));
  // Slashes are percent-encoded, so the id stays one path segment under /api/upload/.
  EXPECT_EQ(server_.requests_to("chunk").at(0).target, "/api/upload/..%2F..%2Fmedia%2Fx/chunks/0");
  EXPECT_EQ(server_.requests_to("complete").at(0).target,
            "/api/upload/..%2F..%2Fmedia%2Fx/complete");
  EXPECT_TRUE(server_.requests_to("delete").empty());
}

TEST_F(ShareTest, TheBoundEndsAStalledChunkAndRecordsNothing) {
  change_settings([](settings::Settings& s) { s.install_id = "stored-id"; });
  // The chunk's answer never comes: only the bound can end the upload.
  server_.script("chunk", {Scripted{.stall = true}});
  // Runs on its own thread so the test can wait with a timeout.
  auto upload = std::async(std::launch::async, [this] {
    return upload_with_time_limit(app_, png_request(600000), 1500ms);
  });
  // 60 s is a safeguard far above the 1500 ms bound; releasing the stall lets the thread finish
  // before the test fails.
  if (upload.wait_for(60s) != std::future_status::ready) {
    server_.release_stalls();
    FAIL() << "the upload waited for the stalled chunk past its bound";
  }
  const auto result = upload.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (ShareError{.code = "network",
                        .message = fmt::format(
                            "The upload to {} took longer than 1 minute; it was given up on.",
                            server_label(server_.address()))}));
  // Only the stalled chunk went out: no complete and no history file.
  EXPECT_EQ(server_.requests_to("chunk").size(), 1u);  // nothing sent after the bound
  EXPECT_TRUE(server_.requests_to("complete").empty());
  EXPECT_FALSE(std::filesystem::exists(shares_path()));
}

TEST_F(ShareTest, LimitsAreCheckedAndCachedPerServer) {
  change_settings([](settings::Settings& s) { s.install_id = "stored-id"; });
  const std::string label = server_label(server_.address());
  // An object lacking retentionDays is refused as an unexpected answer.
  server_.set_limits(
      R"({"maxFileBytes":100000000,"chunkBytes":262144,"acceptedMimes":["IMAGE/PNG"]})");
  auto missing = fetch_upload_limits(*app_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "invalid_response");
  EXPECT_TRUE(missing.error().message.starts_with(
      fmt::format("{} sent an unexpected answer to limits: ", label)));

  // The array form with 262143, one byte below 262144, is refused; the message rounds it to 256
  // KB.
  server_.set_limits(R"([100000000,262143,["IMAGE/PNG"],7])");
  EXPECT_EQ(fetch_upload_limits(*app_).error().message,
            fmt::format(
                "{} asks for chunks of 256 KB; Brimlow only sends chunks between 256 KB and 16 MB.",
                label));
  // A zero size and no types count as no limits at all.
  server_.set_limits(
      R"({"maxFileBytes":0,"chunkBytes":262144,"acceptedMimes":[],"retentionDays":7})");
  EXPECT_EQ(fetch_upload_limits(*app_).error().message,
            fmt::format("{} reports no upload limits.", label));

  // Accepted: IMAGE/PNG in capitals matches image/png.
  server_.set_limits(R"([100000000,262144,["IMAGE/PNG"],7])");
  auto limits = fetch_upload_limits(*app_);
  ASSERT_TRUE(limits);
  // Though the server allows 100000000 bytes, 26214400 is the largest accepted, and 26214401 gets
  // the too-large error with that limit.
  EXPECT_TRUE(check_upload_allowed(*limits, "image/png", 26214400, label));
  EXPECT_EQ(check_upload_allowed(*limits, "image/png", 26214401, label).error(),
            file_too_large_error(26214401, 26214400));
  EXPECT_EQ(check_upload_allowed(*limits, "video/mp4", 1, label).error().message,
            fmt::format("{} does not accept video/mp4 files.", label));
  // Limits are cached: a second fetch sends nothing.
  const auto fetched = server_.requests_to("limits").size();
  ASSERT_TRUE(fetch_upload_limits(*app_));
  EXPECT_EQ(server_.requests_to("limits").size(), fetched);

  // Another server has its own cache entry: switching fetches again, and the cache records the new
  // address.
  ShareServer other;
  set_server(other.address());
  ASSERT_TRUE(fetch_upload_limits(*app_));
  EXPECT_EQ(other.requests_to("limits").size(), 1u);
  EXPECT_EQ(app_->state<ShareState>().limits->first, other.address());
}

}  // namespace
}  // namespace brimlow::share::test
