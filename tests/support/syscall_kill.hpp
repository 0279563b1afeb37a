#pragma once
// Killing a program at an exact moment: strace records the system calls it makes (those of all its
// threads, not its children's), and a later run of the same program in the same state is killed with
// SIGKILL on entering one of them, before the call takes effect.
//
// A moment is named by the call, the file or folder it concerns (strace's -P: a path it names, or the
// path of a descriptor it is given) and how many such calls its thread had made before. Threads do not
// keep their numbers from run to run, and strace counts per thread: the later run is killed when any of
// its threads makes that call for that time, which is the same moment wherever one thread alone works on
// that file, and a moment of the same stretch of work otherwise.

#include <string>
#include <vector>

#include "support/process.hpp"

namespace velkin::testing {

// The calls that change files or move bytes: each is a moment at which a launch can be cut off.
inline constexpr const char* moment_syscalls =
    "openat,write,writev,pwrite64,rename,renameat,renameat2,unlink,unlinkat,rmdir,mkdir,mkdirat,chmod,fchmod,"
    "fchmodat,ftruncate,copy_file_range,fsync,fdatasync,syncfs,linkat,symlinkat,flock,connect,sendto,recvfrom,"
    "execve";

// One call, as strace showed it.
struct Moment {
  std::string syscall;  // "openat"
  std::string path;     // the file or folder it concerns; empty for calls on sockets
  int occurrence = 0;   // 1 for its thread's first call of it on that path
  std::string line;     // strace's line, arguments and result (descriptors followed by their paths)
  // Where strace wrote down its beginning and its return, as lines of its output. A call whose `ended`
  // is smaller than another's `began` had returned before the other took effect: strace holds a thread on
  // entering a call until it has written that down.
  std::size_t began = 0;
  std::size_t ended = 0;
};

// Whether strace is installed and may trace here (ptrace can be forbidden in containers).
bool can_trace();

// Runs argv under strace and returns its result and every call of `syscalls` by any of its threads, in the
// order strace saw them begin.
std::vector<Moment> trace_moments(const std::vector<std::string>& argv, const ProcessOptions& options,
                                  ProcessResult& result, const std::string& syscalls = moment_syscalls);

// Runs argv under strace, killing it on entering the moment's call; status 137 when it got there.
ProcessResult run_killed_at(const Moment& moment, const std::vector<std::string>& argv, const ProcessOptions& options);

}  // namespace velkin::testing
