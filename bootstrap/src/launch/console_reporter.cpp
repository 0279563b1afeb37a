#include "launch/console_reporter.hpp"

#include <fmt/format.h>

#include "base/console.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace velkin {

std::string progress_line(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return {};
  // Wide arithmetic: done * 100 must not wrap for sizes near the top of the 64-bit range.
  const auto wide = static_cast<unsigned __int128>(done) * 100 / total;
  const unsigned percent = wide > 100 ? 100u : static_cast<unsigned>(wide);
  const unsigned bar = percent / 4;
  return fmt::format("\r  [{}{}] {:>3}%", std::string(bar, '#'), std::string(25 - bar, '.'), percent);
}

void ConsoleReporter::stage(std::string_view text) {
  if (text == last_stage_) return;
  print(out_, "{}\n", text);
  last_stage_ = text;
}

void ConsoleReporter::progress(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return;
  print(out_, "{}", progress_line(done, total));
  std::fflush(out_);
}

void ConsoleReporter::installed(std::string_view version, const std::filesystem::path&) {
  // The version comes from the server: shown, but never as terminal controls.
  print(out_, "ready: {}\n", printable(version));
}

void ConsoleReporter::note(std::string_view text) {
  // Package names come from the server: logged, but never as terminal controls.
  if (log_ != nullptr) log_->write(fmt::format("{}\n", printable(text)), LaunchLog::Source::LogOnly);
}

}  // namespace velkin
