#pragma once

#include <cstdio>
#include <string>

namespace velkin::testing {

// A stdio stream whose text a test reads afterwards, for code that prints to a FILE* it is given.
class CapturedStream {
 public:
  CapturedStream();
  ~CapturedStream();
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  std::FILE* get() const { return file_; }
  // Everything written so far.
  std::string text();

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

}  // namespace velkin::testing
