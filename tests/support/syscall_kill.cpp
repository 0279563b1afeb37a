#include "support/syscall_kill.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>

#include "support/temp_folder.hpp"

namespace velkin::testing {
namespace {

// Calls whose string arguments are paths; every other call names its files by descriptor only (the
// strings of write and the like are data).
const std::set<std::string> path_calls = {"openat",  "rename",    "renameat", "renameat2", "unlink", "unlinkat",
                                          "rmdir",   "mkdir",     "mkdirat",  "chmod",     "fchmodat",
                                          "linkat",  "symlinkat", "execve"};

// The paths a call's arguments hold as strace -y shows them: absolute strings (for calls that take
// paths) and the paths that follow descriptors ("5</folder/file>"). These are what strace's -P compares.
struct Arguments {
  std::vector<std::string> strings;
  std::vector<std::string> descriptors;
};

Arguments scan_arguments(std::string_view text) {
  Arguments found;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      std::string value;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      ++i;
      found.strings.push_back(std::move(value));
    } else if (std::isdigit(static_cast<unsigned char>(text[i])) &&
               (i == 0 || !std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      if (i < text.size() && text[i] == '<') {
        const auto close = text.find('>', i);
        if (close == std::string_view::npos) break;
        found.descriptors.emplace_back(text.substr(i + 1, close - i - 1));
        i = close + 1;
      }
    } else {
      ++i;
    }
  }
  return found;
}

// The files and folders that -P would find in a call, most specific first.
std::vector<std::string> concerned_paths(const std::string& syscall, const std::string& line) {
  const auto open = line.find('(');
  const auto result = line.rfind(") = ");
  const std::string_view arguments =
      std::string_view(line).substr(open + 1, (result == std::string::npos ? line.size() : result) - open - 1);
  const Arguments found = scan_arguments(arguments);
  std::vector<std::string> paths;
  if (path_calls.contains(syscall)) {
    // A path through /proc/self/fd names a descriptor whose number changes from run to run.
    for (const auto& text : found.strings) {
      if (text.starts_with('/') && !text.starts_with("/proc/")) paths.push_back(text);
    }
  }
  for (const auto& text : found.descriptors) {
    if (text.starts_with('/')) paths.push_back(text);
  }
  return paths;
}

struct Call {
  int thread = 0;
  std::string syscall;
  std::string line;
  std::size_t began = 0;
  std::size_t ended = 0;
};

// The program's own calls in the order they began, an interrupted call joined with its resumption; the
// calls of other processes (children before they run another program) are left out.
std::vector<Call> own_calls(const std::string& log) {
  std::vector<Call> calls;
  std::set<int> own;
  std::map<int, std::size_t> unfinished;  // by thread: the call waiting for its resumption
  std::istringstream lines(log);
  std::size_t number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    const auto space = line.find(' ');
    if (space == std::string::npos) continue;
    const int thread = std::stoi(line.substr(0, space));
    std::string rest = line.substr(line.find_first_not_of(' ', space));
    if (own.empty()) own.insert(thread);
    if (!own.contains(thread) || rest.starts_with("---") || rest.starts_with("+++")) continue;
    std::size_t index = 0;
    if (rest.starts_with("<... ")) {
      const auto waiting = unfinished.find(thread);
      const auto resumed = rest.find(" resumed>");
      if (waiting == unfinished.end() || resumed == std::string::npos) continue;
      index = waiting->second;
      unfinished.erase(waiting);
      calls[index].line += rest.substr(resumed + 9);
      calls[index].ended = number;
    } else {
      const auto paren = rest.find('(');
      if (paren == std::string::npos || paren == 0) continue;
      index = calls.size();
      calls.push_back({thread, rest.substr(0, paren), rest, number, number});
      constexpr std::string_view pending = " <unfinished ...>";
      if (rest.ends_with(pending)) {
        calls[index].line.resize(rest.size() - pending.size());
        unfinished[thread] = index;
        continue;
      }
    }
    // A new thread of the program (not a child process) is the program's own.
    const Call& call = calls[index];
    if ((call.syscall == "clone" || call.syscall == "clone3") && call.line.find("CLONE_THREAD") != std::string::npos) {
      const auto equals = call.line.rfind("= ");
      if (equals != std::string::npos) own.insert(std::atoi(call.line.c_str() + equals + 2));
    }
  }
  return calls;
}

}  // namespace

bool can_trace() {
  if (!have_program("strace")) return false;
  return run_process({"strace", "-qq", "-o", "/dev/null", "true"}).status == 0;
}

std::vector<Moment> trace_moments(const std::vector<std::string>& argv, const ProcessOptions& options,
                                  ProcessResult& result, const std::string& syscalls) {
  const TempFolder folder;
  const std::string log = (folder / "trace").string();
  // -f follows the threads, -b execve lets go of a child when it runs another program (the client).
  std::vector<std::string> traced{"strace", "-f", "-b", "execve", "-qq", "-y", "-s", "256", "-o", log,
                                  "-e", "trace=" + syscalls + ",clone,clone3", "-e", "signal=none", "--"};
  traced.insert(traced.end(), argv.begin(), argv.end());
  result = run_process(traced, options);

  const std::set<std::string> wanted = [&] {
    std::set<std::string> names;
    std::istringstream list(syscalls);
    for (std::string name; std::getline(list, name, ',');) names.insert(name);
    return names;
  }();
  std::vector<Moment> moments;
  // Per thread and call: the paths of its calls so far, to count them as -P will.
  std::map<std::pair<int, std::string>, std::vector<std::vector<std::string>>> earlier;
  for (const Call& call : own_calls(read_test_file(log))) {
    if (!wanted.contains(call.syscall)) continue;
    const auto paths = concerned_paths(call.syscall, call.line);
    auto& before = earlier[{call.thread, call.syscall}];
    before.push_back(paths);
    Moment moment{call.syscall, paths.empty() ? std::string() : paths.front(), 0, call.line, call.began, call.ended};
    // Without a path the kill counts every call of its kind.
    moment.occurrence = static_cast<int>(std::ranges::count_if(before, [&](const std::vector<std::string>& seen) {
      return moment.path.empty() || std::ranges::find(seen, moment.path) != seen.end();
    }));
    moments.push_back(std::move(moment));
  }
  return moments;
}

ProcessResult run_killed_at(const Moment& moment, const std::vector<std::string>& argv, const ProcessOptions& options) {
  std::vector<std::string> traced{"strace", "-f", "-b", "execve", "-qq", "-o", "/dev/null"};
  if (!moment.path.empty()) traced.insert(traced.end(), {"-P", moment.path});
  traced.insert(traced.end(), {"-e", "trace=" + moment.syscall, "-e",
                               fmt::format("inject={}:signal=SIGKILL:when={}", moment.syscall, moment.occurrence), "--"});
  traced.insert(traced.end(), argv.begin(), argv.end());
  return run_process(traced, options);
}

}  // namespace velkin::testing
