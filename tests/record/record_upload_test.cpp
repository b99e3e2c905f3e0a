// Stop & upload: a finished recording reaches the loopback share server as a video, the link comes
// back, and what the server refuses is never read or sent.

#include <fstream>
#include <nlohmann/json.hpp>

#include "actions/record_upload.hpp"
#include "share/share_fixture.hpp"

namespace brimlow::share::test {
namespace {

// The fixture adds three helpers to ShareTest: the app handle, a recording file on disk, and the
// last share notice.
class RecordUploadTest : public ShareTest {
 public:
  shell::AppHandle handle() { return app_; }
  // Writes `size` bytes of a repeating pattern, each byte being the low eight bits of i*13+5, so a
  // transfer that drops or reorders bytes changes the content. The name is fixed, so a second call
  // in one test overwrites the same file in the temporary directory.
  record::VideoUpload video(std::size_t size) {
    const auto path = temp_.path() / "Brimlow_2024-05-01_14-03-09.mp4";
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + 5);
    std::ofstream(path, std::ios::binary) << bytes;
    return record::VideoUpload{path, path.filename().string(), "video/mp4"};
  }
  // Parses the payload of the newest "share:notice" event, or returns a null json when none was
  // emitted.
  nlohmann::json last_notice() {
    auto notices = events_named("share:notice");
    return notices.empty() ? nlohmann::json() : nlohmann::json::parse(notices.back().payload_json);
  }
};

// The 300,000-byte file must reach the server intact. The link must be the server's share path and
// must also be copied to the clipboard.
TEST_F(RecordUploadTest, TheRecordingIsSharedAsAVideoAtTheBarsAnchor) {
  set_pending_anchor(*app_, util::Anchor{100, 900, 138, 30});
  const auto file = video(300'000);
  auto link = actions::share_recording(app_, file);
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, server_.address() + "/s/m1");
  EXPECT_EQ(clipboard_text(), *link);
  std::ifstream in(file.path, std::ios::binary);
  // Reads the file back from disk and compares it with everything the server stored.
  EXPECT_EQ(server_.uploaded_bytes(), std::string(std::istreambuf_iterator<char>(in), {}));
  const auto init = nlohmann::json::parse(server_.requests_to("init").at(0).body);
  EXPECT_EQ(init["mime"], "video/mp4");
  EXPECT_EQ(init["kind"], "video");
  EXPECT_EQ(last_notice()["kind"], "shared");
  // The anchor was used up.
  EXPECT_EQ(take_pending_anchor(*app_), std::nullopt);
}

// What the server refuses is reported like any failed upload, before the file is read or sent.
void expect_refused(RecordUploadTest& test, ShareServer& server, const record::VideoUpload& file,
                    const std::string& code) {
  EXPECT_EQ(actions::share_recording(test.handle(), file), std::nullopt);
  // With no "init" request recorded, no upload was ever started.
  EXPECT_TRUE(server.requests_to("init").empty());
  EXPECT_EQ(test.last_notice()["kind"], "failed");
  EXPECT_EQ(test.last_notice()["error"]["code"], code);
}

TEST_F(RecordUploadTest, AServerWithoutVideosIsNeverSentTheFile) {
  // Only image/png is accepted here, so the "video/mp4" file is refused as "unsupported_type".
  server_.set_limits(
      R"({"maxFileBytes":26214400,"chunkBytes":262144,"acceptedMimes":["image/png"],"retentionDays":7})");
  expect_refused(*this, server_, video(5000), "unsupported_type");
}

TEST_F(RecordUploadTest, AFileOverTheLimitIsNeverRead) {
  // The 1000-byte limit is below the 5000-byte file, so the refusal comes from the size alone.
  server_.set_limits(
      R"({"maxFileBytes":1000,"chunkBytes":262144,"acceptedMimes":["video/mp4"],"retentionDays":7})");
  expect_refused(*this, server_, video(5000), "file_too_large");
}

TEST_F(RecordUploadTest, AFileThatCannotBeReadIsAnIoError) {
  const auto file = video(5000);
  // Deleting the file after building the upload makes the read fail. The message must then start
  // with "cannot read <path>: ", checked with rfind at position 0 as a prefix test.
  std::filesystem::remove(file.path);
  expect_refused(*this, server_, file, "io");
  EXPECT_EQ(last_notice()["error"]["message"].get<std::string>().rfind(
                "cannot read " + file.path.string() + ": ", 0),
            0u);
}

}  // namespace
}  // namespace brimlow::share::test
