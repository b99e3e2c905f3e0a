/*
 * Encodes a later start's arguments and working folder into the hand-over message, and parses that
 * message back in two steps: first the 8-byte header on its own, then the payload it announces.
 * Encoding checks the argument count and the payload size against the limits before it writes
 * anything, so the announced size always equals the bytes that follow. Decoding reads through
 * Reader, which fails on any read past the end, and then refuses leftover bytes, so a payload must
 * match the announced layout exactly.
 */
#include "platform/single_instance/hand_over_message.hpp"

namespace brimlow::platform {
namespace {

constexpr std::string_view kMagic = "BRLW";

// Writes the least significant byte first; e.g. 0x00000102 becomes the bytes 02 01 00 00.
void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Inverse of put_u32 over the first four bytes; callers must make sure that at least four are
// there.
std::uint32_t get_u32(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

// Reads the payload front to back; every read checks what is left.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : rest_(bytes) {}
  bool u32(std::uint32_t& value) {
    if (rest_.size() < 4) return false;
    value = get_u32(rest_);
    rest_.remove_prefix(4);
    return true;
  }
  bool text(std::string& value) {
    std::uint32_t size = 0;
    // Comparing the length with what is left keeps substr within the payload; a length of 0 yields
    // an empty text.
    if (!u32(size) || size > rest_.size()) return false;
    value.assign(rest_.substr(0, size));
    rest_.remove_prefix(size);
    // Arguments and paths of a real process never hold a NUL.
    return value.find('\0') == std::string::npos;
  }
  bool done() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

}  // namespace

std::expected<std::string, std::string> encode_hand_over(const SecondStart& start) {
  if (start.args.size() > kMaxHandOverArguments) {
    return std::unexpected("too many arguments to hand over to the running instance");
  }
  // One count word, the folder's length word and bytes, then a length word and bytes per argument;
  // e.g. folder "/h" with arguments "a" and "bc" gives 4+4+2 + (4+1) + (4+2) = 17.
  std::size_t size = 4 + 4 + start.working_dir.size();
  for (const std::string& arg : start.args) size += 4 + arg.size();
  // The 64 KiB limit also keeps the uint32 casts below from truncating, and it is the limit
  // read_hand_over_header enforces on the receiving side.
  if (size > kMaxHandOverPayloadBytes) {
    return std::unexpected("the arguments are too long to hand over to the running instance");
  }
  std::string message(kMagic);
  put_u32(message, static_cast<std::uint32_t>(size));
  put_u32(message, static_cast<std::uint32_t>(start.args.size()));
  put_u32(message, static_cast<std::uint32_t>(start.working_dir.size()));
  message += start.working_dir;
  for (const std::string& arg : start.args) {
    put_u32(message, static_cast<std::uint32_t>(arg.size()));
    message += arg;
  }
  return message;
}

std::expected<std::size_t, std::string> read_hand_over_header(std::string_view header) {
  if (header.size() != kHandOverHeaderBytes || header.substr(0, 4) != kMagic) {
    return std::unexpected("not a hand-over message");
  }
  std::uint32_t size = get_u32(header.substr(4));
  if (size > kMaxHandOverPayloadBytes) return std::unexpected("the hand-over message is too large");
  return size;
}

std::expected<SecondStart, std::string> decode_hand_over_payload(std::string_view payload) {
  Reader reader(payload);
  std::uint32_t count = 0;
  SecondStart start;
  // The count is checked before the resize, so a forged count cannot make the decoder allocate a
  // huge vector.
  if (!reader.u32(count) || count > kMaxHandOverArguments || !reader.text(start.working_dir)) {
    return std::unexpected("the hand-over message is malformed");
  }
  start.args.resize(count);
  for (std::string& arg : start.args) {
    if (!reader.text(arg)) return std::unexpected("the hand-over message is malformed");
  }
  if (!reader.done()) return std::unexpected("the hand-over message is malformed");
  return start;
}

}  // namespace brimlow::platform
