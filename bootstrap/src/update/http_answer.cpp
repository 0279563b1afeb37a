#include "update/http_answer.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "base/text.hpp"

namespace velkin {
namespace {

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "HTTP/1.0 " or "HTTP/1.1 ", three digits, then nothing or a space and the reason.
std::optional<long> status_of(std::string_view line) {
  if (line.size() < 12 || !(line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 "))) return std::nullopt;
  const std::string_view code = line.substr(9, 3);
  if (!std::ranges::all_of(code, is_digit)) return std::nullopt;
  if (line.size() > 12 && line[12] != ' ') return std::nullopt;
  return (code[0] - '0') * 100L + (code[1] - '0') * 10L + (code[2] - '0');
}

// A Content-Length value: digits alone between optional blanks, within 64 bits.
std::optional<std::uint64_t> length_of(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty() || !std::ranges::all_of(value, is_digit)) return std::nullopt;
  std::uint64_t length = 0;
  for (const char c : value) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

}  // namespace

std::expected<AnswerHead, AnswerTrouble> read_answer_head(std::string_view bytes) {
  const auto end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos || end + 4 > answer_head_limit) {
    return std::unexpected(bytes.size() >= answer_head_limit ? AnswerTrouble::Unusual : AnswerTrouble::Incomplete);
  }
  const std::string_view head = bytes.substr(0, end + 2);  // each line with its CRLF
  // Bare line feeds, which curl would take, and stray carriage returns are left to curl: every line
  // feed follows a carriage return, and every carriage return comes before a line feed.
  for (std::size_t at = 0; at < head.size(); ++at) {
    if ((head[at] == '\n') != (at > 0 && head[at - 1] == '\r')) return std::unexpected(AnswerTrouble::Unusual);
  }
  AnswerHead answer;
  answer.size = end + 4;
  std::size_t at = head.find("\r\n");
  const auto status = status_of(head.substr(0, at));
  if (!status || *status < 100 || *status == 101) return std::unexpected(AnswerTrouble::Unusual);
  answer.response.status = *status;
  std::optional<std::uint64_t> length;
  for (at += 2; at < head.size();) {
    const auto line_end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, line_end - at);
    at = line_end + 2;
    const auto colon = line.find(':');
    // No folded lines and no nameless ones: curl's business.
    if (colon == std::string_view::npos || colon == 0 || !std::all_of(line.begin(), line.begin() + colon, is_token_char)) {
      return std::unexpected(AnswerTrouble::Unusual);
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = line.substr(colon + 1);  // as curl hands a header's value over
    if (ascii_iequals(name, "transfer-encoding")) return std::unexpected(AnswerTrouble::Unusual);
    if (ascii_iequals(name, "content-range")) answer.response.content_range.emplace(value);
    if (ascii_iequals(name, "content-length")) {
      const auto stated = length_of(value);
      if (!stated || (length && *length != *stated)) return std::unexpected(AnswerTrouble::Unusual);
      length = stated;
      answer.response.content_length.emplace(value);
    }
  }
  if (*status < 200 || *status == 204 || *status == 304) {
    answer.body = AnswerHead::Body::None;
  } else if (length) {
    answer.body = AnswerHead::Body::Length;
    answer.length = *length;
  } else {
    answer.body = AnswerHead::Body::UntilClose;
  }
  return answer;
}

}  // namespace velkin
