#pragma once
// Lines for the terminal. A stream that cannot be written (closed, full, a pipe nobody reads any more) is
// ignored instead of ending the program: a lost line must never stop a launch half-way.

#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace velkin {

// Prints like fmt::print, ignoring a stream that cannot be written.
template <typename... Args>
void print(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  const std::string text = fmt::format(format, std::forward<Args>(args)...);
  std::fwrite(text.data(), 1, text.size(), stream);
}

// Writes text (whole lines) on standard error in one locked write, so other threads' lines never cut into it.
void write_to_standard_error(std::string_view text);

}  // namespace velkin
