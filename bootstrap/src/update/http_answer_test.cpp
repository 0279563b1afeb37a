/*
 * Feeds raw answer bytes to read_answer_head and checks what it makes of them, from one table of
 * cases. A row with a status must be read, and its status, body, length and range are compared; a
 * row with status 0 must be refused, and only the kind of trouble is compared.
 */
#include "update/http_answer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velkin {
namespace {

using Body = AnswerHead::Body;

TEST(AnswerHead, PlainHeadsAreReadAndTheRestLeftToCurl) {
  struct Case {
    std::string bytes;
    long status;  // 0: not read here
    Body body = Body::None;
    std::uint64_t length = 0;
    std::optional<std::string> content_range{};
    AnswerTrouble trouble = AnswerTrouble::Unusual;
  };
  // Used three times: whole with a body, behind a 103 head, and without its last byte, where the
  // blank line is unfinished and more must be read.
  const std::string range = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-9/20\r\nContent-Length: 10\r\n\r\n";
  // The twenty nines below exceed the largest 64-bit value, 18446744073709551615: nineteen still
  // fit, and the twentieth digit is refused before it is added.
  const std::vector<Case> cases = {
      {range + "0123456789", 206, Body::Length, 10, " bytes 0-9/20"},
      // Names in any case, the last of a header wins as in curl's reading, and one length told twice is one.
      {"HTTP/1.1 206 x\r\ncontent-range:bytes 0-1/9\r\nCONTENT-RANGE: bytes 0-2/9\r\nContent-Length: 3\r\n"
       "Content-Length:  3 \r\n\r\n",
       206, Body::Length, 3, " bytes 0-2/9"},
      {"HTTP/1.0 200 OK\r\nServer: old\r\n\r\nbody to the end", 200, Body::UntilClose},
      {"HTTP/1.1 404\r\nContent-Length: 5\r\n\r\n", 404, Body::Length, 5},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, Body::None},
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", 304, Body::None},
      {"HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + range, 103, Body::None},
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\n\r\n", 302, Body::Length, 0},
      // Not yet whole.
      {"", 0, Body::None, 0, {}, AnswerTrouble::Incomplete},
      {range.substr(0, range.size() - 1), 0, Body::None, 0, {}, AnswerTrouble::Incomplete},
      // Heads that curl reads in its own way.
      {"HTTP/1.1 206 x\r\nTransfer-Encoding: chunked\r\n\r\n", 0},
      {"HTTP/1.1 206 x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 0},
      {"HTTP/1.1 206 x\r\nContent-Length: +3\r\n\r\n", 0},
      {"HTTP/1.1 206 x\r\nContent-Length: 99999999999999999999\r\n\r\n", 0},
      {"HTTP/1.1 206 x\r\nX-Folded: a\r\n b\r\n\r\n", 0},
      {"HTTP/1.1 206 x\r\nNo colon here\r\n\r\n", 0},
      {"HTTP/1.1 206 x\r\nBad name: 1\r\n\r\n", 0},
      {"HTTP/1.1 206 x\nContent-Length: 3\n\n\r\n\r\n", 0},
      {"HTTP/1.1 206 x\r\nX: a\rb\r\n\r\n", 0},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\n", 0},
      {"HTTP/2 206\r\n\r\n", 0},
      {"HTTP/1.1 2x6 x\r\n\r\n", 0},
      {"HTTP/1.1 2066 x\r\n\r\n", 0},
      {"ICY 200 OK\r\n\r\n", 0},
      {"HTTP/1.1 206 x\r\nX: " + std::string(answer_head_limit, 'a'), 0},
  };
  for (const auto& c : cases) {
    // Cut short because the last case is over 100 KiB long.
    SCOPED_TRACE(c.bytes.substr(0, 80));
    const auto head = read_answer_head(c.bytes);
    if (c.status == 0) {
      ASSERT_FALSE(head.has_value());
      EXPECT_EQ(head.error(), c.trouble);
      continue;
    }
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->response.status, c.status);
    EXPECT_EQ(head->body, c.body);
    EXPECT_EQ(head->length, c.length);
    // The blank after the colon belongs to the expected value, as the reader does not trim it.
    EXPECT_EQ(head->response.content_range, c.content_range);
    // Checks that `size` ends just past the blank line: the first case gives "0123" on both sides,
    // and a head with nothing after it gives two empty strings.
    EXPECT_EQ(c.bytes.substr(head->size, 4), c.bytes.substr(c.bytes.find("\r\n\r\n") + 4, 4));
  }
}

}  // namespace
}  // namespace velkin
