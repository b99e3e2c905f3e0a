/*
 * Checks the hand-over framing that a later start sends to the running instance: a 4-byte "BRLW"
 * tag, then the payload size as a little-endian u32, then the payload. decode_whole mirrors the
 * receiver: it reads the header first, then decodes exactly that many bytes. As the malformed
 * cases build it, the payload is an argument count, the working folder as length plus bytes, then
 * each argument as length plus bytes. The sender and the receiver are tested against the same
 * limits.
 */
#include "platform/single_instance/hand_over_message.hpp"

#include <gtest/gtest.h>

namespace brimlow::platform {
namespace {

// Writes `v` little-endian, so 0x01020304 becomes the bytes 04 03 02 01, as the header and payload
// fields expect.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
          static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}

std::expected<SecondStart, std::string> decode_whole(const std::string& message) {
  auto size = read_hand_over_header(std::string_view(message).substr(0, kHandOverHeaderBytes));
  if (!size) return std::unexpected(size.error());
  // The header's size must equal the bytes that follow it exactly; any extra or missing bytes
  // count as a broken frame.
  if (*size != message.size() - kHandOverHeaderBytes) return std::unexpected("size mismatch");
  return decode_hand_over_payload(std::string_view(message).substr(kHandOverHeaderBytes));
}

TEST(HandOverMessage, ArgumentsArriveByteForByte) {
  // The cases cover an empty start, empty and non-UTF-8 arguments, embedded newlines and exactly
  // kMaxHandOverArguments arguments, all of which must survive unchanged.
  const SecondStart cases[] = {
      {{"/usr/bin/brimlow", "--capture"}, "/home/me"},
      {{}, ""},
      {{"", "two words", "\xff\xfe not utf-8", "--record\n--cancel"}, "/tmp/a b"},
      {std::vector<std::string>(kMaxHandOverArguments, "x"), "/"},
  };
  for (const SecondStart& start : cases) {
    auto message = encode_hand_over(start);
    ASSERT_TRUE(message.has_value()) << message.error();
    auto decoded = decode_whole(*message);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, start);
  }
}

TEST(HandOverMessage, SenderRefusesWhatTheReceiverWouldRefuse) {
  SecondStart too_many{std::vector<std::string>(kMaxHandOverArguments + 1, "x"), "/"};
  EXPECT_EQ(encode_hand_over(too_many).error(),
            "too many arguments to hand over to the running instance");
  // One argument of kMaxHandOverPayloadBytes already fills the payload limit, so its length field
  // and the rest push the payload over it.
  SecondStart too_long{{"brimlow", std::string(kMaxHandOverPayloadBytes, 'x')}, "/"};
  EXPECT_EQ(encode_hand_over(too_long).error(),
            "the arguments are too long to hand over to the running instance");
}

TEST(HandOverMessage, ReceiverRefusesForeignOversizedAndMalformedBytes) {
  EXPECT_EQ(read_hand_over_header("HTTP" + u32(4)).error(), "not a hand-over message");
  EXPECT_EQ(read_hand_over_header("BRLW" + u32(kMaxHandOverPayloadBytes + 1)).error(),
            "the hand-over message is too large");
  // The largest u32 is refused by the same size check, not read as a wrapped or negative size.
  EXPECT_EQ(read_hand_over_header("BRLW" + u32(0xffffffff)).error(),
            "the hand-over message is too large");

  // Each payload breaks a single layout rule, and every one must end in the same malformed error.
  const std::pair<const char*, std::string> payloads[] = {
      {"empty", ""},
      {"no working folder", u32(0)},
      {"working folder longer than the rest", u32(0) + u32(10) + "/tmp"},
      {"fewer arguments than counted", u32(2) + u32(1) + "/" + u32(1) + "a"},
      {"bytes after the last argument", u32(1) + u32(1) + "/" + u32(1) + "a" + "junk"},
      {"argument length past the end", u32(1) + u32(1) + "/" + u32(0xfffffff0) + "a"},
      {"count beyond the limit", u32(kMaxHandOverArguments + 1) + u32(1) + "/"},
      {"NUL inside an argument", u32(1) + u32(1) + "/" + u32(3) + std::string("a\0b", 3)},
  };
  for (const auto& [name, payload] : payloads) {
    SCOPED_TRACE(name);
    auto decoded = decode_hand_over_payload(payload);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), "the hand-over message is malformed");
  }
}

}  // namespace
}  // namespace brimlow::platform
