#pragma once
// Small text helpers shared by the parsers: UTF-8 checks, Unicode white space, ASCII case.

#include <cstdint>
#include <string>
#include <string_view>

namespace velkin {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The bytes read as UTF-8, each ill-formed sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t code_point);

// Decodes the code point that starts at `pos` of valid UTF-8 and advances `pos` past it.
// On an invalid byte it returns U+FFFD and advances by one, so callers never loop forever.
char32_t next_code_point(std::string_view text, std::size_t& pos) noexcept;

// Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Removes Unicode white space from both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view text) noexcept;

// UTF-8 text with its control characters (C0, DEL and C1) written as escapes ("\x1b", "\u009b"), for
// showing outside input on a terminal: a link must not move the cursor, clear the screen or add lines.
std::string printable(std::string_view text);

std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace velkin
