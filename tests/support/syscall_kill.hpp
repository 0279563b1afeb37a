#pragma once
// Killing a program at an exact moment: strace records the system calls it makes (its own, not its
// children's), and a later run of the same program in the same state is killed with SIGKILL on entering
// the n-th call of one of them, before the call takes effect.

#include <string>
#include <vector>

#include "support/process.hpp"

namespace velkin::testing {

// The calls that change files or move bytes: each is a moment at which a launch can be cut off.
inline constexpr const char* moment_syscalls =
    "openat,write,writev,pwrite64,rename,renameat,renameat2,unlink,unlinkat,rmdir,mkdir,mkdirat,chmod,fchmod,"
    "fchmodat,ftruncate,copy_file_range,fsync,flock,connect,sendto,recvfrom,execve";

// One call, as strace showed it.
struct Moment {
  std::string syscall;  // "openat"
  int occurrence = 0;   // 1 for the program's first call of it
  std::string line;     // strace's line, arguments and result
};

// Whether strace is installed and may trace here (ptrace can be forbidden in containers).
bool can_trace();

// Runs argv under strace and returns its result and every call of `syscalls` in order.
std::vector<Moment> trace_moments(const std::vector<std::string>& argv, const ProcessOptions& options,
                                  ProcessResult& result, const std::string& syscalls = moment_syscalls);

// Runs argv under strace, killing it on entering the moment's call; status 137 when it got there.
ProcessResult run_killed_at(const Moment& moment, const std::vector<std::string>& argv, const ProcessOptions& options);

}  // namespace velkin::testing
