#pragma once
// The bytes a later start sends: an 8-byte header ("BRLW" and the payload size, little-endian
// 32-bit), then the payload: the argument count, the working folder and each argument, every
// text as a 32-bit length and its bytes. The running instance answers one byte when it took it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/single_instance/single_instance.hpp"

namespace brimlow::platform {

inline constexpr std::size_t kHandOverHeaderBytes = 8;
inline constexpr std::size_t kMaxHandOverPayloadBytes = 64 * 1024;
inline constexpr std::size_t kMaxHandOverArguments = 256;
inline constexpr char kHandOverAccepted = 'A';

// The whole message, header included; refused when it exceeds the limits.
std::expected<std::string, std::string> encode_hand_over(const SecondStart& start);

// The payload size the header announces; refused when it is not ours or too large.
std::expected<std::size_t, std::string> read_hand_over_header(std::string_view header);

std::expected<SecondStart, std::string> decode_hand_over_payload(std::string_view payload);

}  // namespace brimlow::platform
