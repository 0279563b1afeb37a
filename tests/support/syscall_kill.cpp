#include "support/syscall_kill.hpp"

#include <fmt/format.h>

#include <map>
#include <sstream>

#include "support/temp_folder.hpp"

namespace velkin::testing {

bool can_trace() {
  if (!have_program("strace")) return false;
  return run_process({"strace", "-qq", "-o", "/dev/null", "true"}).status == 0;
}

std::vector<Moment> trace_moments(const std::vector<std::string>& argv, const ProcessOptions& options,
                                  ProcessResult& result, const std::string& syscalls) {
  const TempFolder folder;
  const std::string log = (folder / "trace").string();
  std::vector<std::string> traced{"strace", "-qq", "-s", "256", "-o", log, "-e", "trace=" + syscalls, "-e",
                                  "signal=none", "--"};
  traced.insert(traced.end(), argv.begin(), argv.end());
  result = run_process(traced, options);

  std::vector<Moment> moments;
  std::map<std::string, int> seen;
  std::istringstream lines(read_test_file(log));
  for (std::string line; std::getline(lines, line);) {
    const auto paren = line.find('(');
    if (paren == std::string::npos || paren == 0) continue;
    std::string name = line.substr(0, paren);
    moments.push_back({name, ++seen[name], line});
  }
  return moments;
}

ProcessResult run_killed_at(const Moment& moment, const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::vector<std::string> traced{
      "strace", "-qq", "-o", "/dev/null", "-e", "trace=" + moment.syscall, "-e",
      fmt::format("inject={}:signal=SIGKILL:when={}", moment.syscall, moment.occurrence), "--"};
  traced.insert(traced.end(), argv.begin(), argv.end());
  return run_process(traced, options);
}

}  // namespace velkin::testing
