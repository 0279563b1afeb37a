#pragma once
// The head of an HTTP/1.x answer, read from the bytes a connection brought. curl reads the answers to the
// requests it sends itself; this reads those sent on a connection opened ahead (update/http_transport),
// where curl only made the connection. Only the plain shapes are taken apart here: anything else is left
// to curl, which asks again on a connection of its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "update/http_transport.hpp"

namespace velkin {

// The most bytes a head may take, as curl allows.
inline constexpr std::size_t answer_head_limit = 100 * 1024;

struct AnswerHead {
  ResponseHead response;  // the status and the two headers the range rules read, as curl hands them over
  // Where the body ends: it has none (1xx, 204, 304), after `length` bytes, or when the connection closes.
  enum class Body : std::uint8_t { None, Length, UntilClose };
  Body body = Body::None;
  std::uint64_t length = 0;
  std::size_t size = 0;  // the head's bytes, its blank line included: the body follows
};

enum class AnswerTrouble : std::uint8_t {
  Incomplete,  // the head has not ended within these bytes: read on
  Unusual,     // not a head read here (malformed, too long, a protocol switch, a body in chunks or
               // of an unclear length): curl must ask
};

// The head at the start of `bytes`.
std::expected<AnswerHead, AnswerTrouble> read_answer_head(std::string_view bytes);

}  // namespace velkin
