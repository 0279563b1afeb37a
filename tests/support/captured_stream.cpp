/*
 * Captures FILE* output in memory through open_memstream, whose buffer and size are current only
 * after the flush that text() does.
 */
#include "support/captured_stream.hpp"

#include <cstdlib>

namespace velkin::testing {

CapturedStream::CapturedStream() : file_(::open_memstream(&buffer_, &size_)) {
  if (file_ == nullptr) std::abort();
}

CapturedStream::~CapturedStream() {
  std::fclose(file_);
  std::free(buffer_);
}

std::string CapturedStream::text() {
  std::fflush(file_);
  return std::string(buffer_, size_);
}

}  // namespace velkin::testing
