// The share client: labels, path segments, fixed headers and the bounded answer.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "share/client.hpp"
#include "share/share_fixture.hpp"

namespace brimlow::share::test {
namespace {

TEST(ShareClientText, LabelsSegmentsAndWaits) {
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"http://192.0.2.7:8080", "192.0.2.7:8080"}, {"https://192.0.2.7:443", "192.0.2.7"},
      {"http://192.0.2.7:80", "192.0.2.7"},        {"https://share.example", "share.example"},
      {"http://[::1]:9000", "[::1]:9000"},         {"", ""},
      {"not an address", "not an address"}};
  for (const auto& [address, label] : labels) EXPECT_EQ(server_label(address), label) << address;

  const std::vector<std::pair<std::string, std::string>> segments = {
      {"m1-A_b.c~", "m1-A_b.c~"},
      {"../../media/x", "..%2F..%2Fmedia%2Fx"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"a b?c#d%", "a%20b%3Fc%23d%25"},
      {"\xC3\xA9", "%C3%A9"}};
  for (const auto& [text, segment] : segments) EXPECT_EQ(path_segment(text), segment) << text;

  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> waits = {
      {"120", 120},
      {" +5 ", 5},
      {"\t7\t", 7},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"1e3", std::nullopt},
      {"5\x01", std::nullopt}};
  for (const auto& [value, wait] : waits) EXPECT_EQ(parse_retry_after(value), wait) << value;
}

TEST_F(ShareTest, RequestsCarryTheFixedHeaders) {
  auto client = build_share_client(server_.address(), std::nullopt);
  ASSERT_TRUE(client);
  ASSERT_TRUE(
      send_share_request(share_request(*client, "GET", "/api/upload/limits"), *client, 0, {}));
  client->install_id = "install-9";
  ASSERT_TRUE(
      send_share_request(share_request(*client, "GET", "/api/upload/limits"), *client, 0, {}));
  auto requests = server_.requests_to("limits");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("X-Brimlow-Client"), "brimlow-desktop/1.2.1 (linux)");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("User-Agent"), "Brimlow/1.2.1");
  EXPECT_EQ(requests[0].header("X-Brimlow-Install"), std::nullopt);
  EXPECT_EQ(requests[1].header("X-Brimlow-Install"), "install-9");
}

TEST_F(ShareTest, AnswersAreCappedAt64KiBDeclaredOrStreamed) {
  auto client = build_share_client(server_.address(), std::nullopt);
  ASSERT_TRUE(client);
  const std::string too_much =
      fmt::format("{} answered with far more data than an upload answer holds.", client->label);
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "declared");
    server_.script("other", {Scripted{200, std::string(65536, 'a'), {}, streamed},
                             Scripted{200, std::string(65537, 'a'), {}, streamed}});
    auto whole = send_share_request(share_request(*client, "GET", "/x"), *client, 0, {});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 65536u);
    auto refused = send_share_request(share_request(*client, "GET", "/x"), *client, 0, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (ShareError{.code = "invalid_response", .message = too_much}));
  }
}

}  // namespace
}  // namespace brimlow::share::test

namespace brimlow::share::test {
namespace {

TEST(ShareClientTls, AServerCertificateOutsideTheSystemStoreIsRefused) {
  brimlow::test::TempFolder folder;
  const std::string cert = (folder.path() / "cert.pem").string();
  const std::string key = (folder.path() / "key.pem").string();
  const std::string make = fmt::format(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout '{}' -out '{}' -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -days 1 >/dev/null 2>&1",
      key, cert);
  ASSERT_EQ(std::system(make.c_str()), 0);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  int answered = 0;
  server.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++answered;
    res.set_content("{}", "application/json");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();

  auto client = build_share_client(fmt::format("https://127.0.0.1:{}", port), std::nullopt);
  ASSERT_TRUE(client);
  ::setenv("BRIMLOW_DEBUG", "1", 1);
  testing::internal::CaptureStderr();
  auto answer = send_share_request(share_request(*client, "GET", "/x"), *client, 0, {});
  const std::string trace = testing::internal::GetCapturedStderr();
  ::unsetenv("BRIMLOW_DEBUG");
  server.stop();
  serving.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(
      answer.error(),
      (ShareError{.code = "network", .message = fmt::format("Cannot reach 127.0.0.1:{}.", port)}));
  EXPECT_EQ(answered, 0);
  // The sentence keeps its words; the trace says it was the certificate.
  const std::string line = fmt::format("[brimlow] share: the exchange with 127.0.0.1:{} failed: ", port);
  const auto at = trace.find(line);
  ASSERT_NE(at, std::string::npos) << trace;
  EXPECT_NE(trace.find("certificate", at), std::string::npos) << trace;
}

}  // namespace
}  // namespace brimlow::share::test
