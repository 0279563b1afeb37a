// libFuzzer target: read_answer_head never crashes, takes a head only when it ends where it says with a
// status and a body that fit together, and reads the same head from every longer stretch of the same bytes,
// as a connection brings them piece by piece, while every shorter stretch is not yet whole.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/http_answer.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velkin::AnswerHead;
  using velkin::AnswerTrouble;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto head = velkin::read_answer_head(bytes);
  if (!head) {
    // Bytes that hold no end of a head are never more than incomplete before the limit.
    if (bytes.find("\r\n\r\n") == std::string_view::npos && size < velkin::answer_head_limit) {
      require(head.error() == AnswerTrouble::Incomplete);
    }
    return 0;
  }
  require(head->size <= size && head->size <= velkin::answer_head_limit);
  require(bytes.substr(0, head->size).ends_with("\r\n\r\n"));
  require(bytes.substr(0, head->size - 2).find("\r\n\r\n") == std::string_view::npos);
  const long status = head->response.status;
  require(status >= 100 && status <= 999 && status != 101);
  const bool bodiless = status < 200 || status == 204 || status == 304;
  require((head->body == AnswerHead::Body::None) == bodiless);
  if (head->body == AnswerHead::Body::Length) require(head->response.content_length.has_value());
  if (head->body == AnswerHead::Body::UntilClose) require(!head->response.content_length.has_value());
  if (head->body != AnswerHead::Body::Length) require(head->length == 0);

  for (const std::size_t cut : {head->size, (head->size + size) / 2, head->size - 1, head->size / 2}) {
    const auto part = velkin::read_answer_head(bytes.substr(0, cut));
    if (cut >= head->size) {
      require(part && part->size == head->size && part->response.status == status && part->body == head->body &&
              part->length == head->length && part->response.content_range == head->response.content_range);
    } else {
      require(!part && part.error() == AnswerTrouble::Incomplete);
    }
  }
  return 0;
}
