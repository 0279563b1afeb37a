/*
 * Hands finished text to stdio in one fwrite, ignoring its result.
 */
#include "base/console.hpp"

namespace velkin {

void write_to_standard_error(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stderr); }

}  // namespace velkin
