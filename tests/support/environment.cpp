/*
 * Each set() call notes the variable's current value before changing it, and the destructor undoes
 * the calls newest first, so a variable set twice ends with the value it had before the first
 * call.
 */
#include "support/environment.hpp"

#include <cstdlib>
#include <ranges>

namespace velkin::testing {
namespace {

void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnvironment::~ScopedEnvironment() {
  for (const auto& saved : std::views::reverse(saved_)) apply(saved.name, saved.value);
}

void ScopedEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
  const char* current = std::getenv(name.c_str());
  saved_.push_back({name, current != nullptr ? std::optional<std::string>(current) : std::nullopt});
  apply(name, value);
}

}  // namespace velkin::testing
