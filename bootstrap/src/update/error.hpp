#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace velkin {

// The updater's one error type: a kind and the text it carries; `display` is what the user reads.
struct UpdateError {
  // Signature: a program with release keys refused the manifest; the text says why (release/signature).
  enum class Kind : std::uint8_t { Fetch = 0, Hash = 1, Unpack = 2, Escape = 3, Io = 4, Signature = 5 };

  Kind kind;
  std::string text;

  std::string display() const;

  static UpdateError fetch(std::string text) { return {Kind::Fetch, std::move(text)}; }
  static UpdateError hash(std::string package) { return {Kind::Hash, std::move(package)}; }
  static UpdateError unpack(std::string text) { return {Kind::Unpack, std::move(text)}; }
  static UpdateError escape(std::string entry) { return {Kind::Escape, std::move(entry)}; }
  static UpdateError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static UpdateError signature(std::string text) { return {Kind::Signature, std::move(text)}; }
  // A file-system failure, shown as the system's text with its number and without the path.
  static UpdateError io(const std::error_code& error);

  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};

}  // namespace velkin
