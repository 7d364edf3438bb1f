#pragma once
// A temporary C stream standing in for stdout or stderr, read back as text.

#include <cstdio>
#include <string>

namespace qelp::test {

class CapturedStream {
 public:
  CapturedStream() : file_(std::tmpfile()) {}
  ~CapturedStream() {
    if (file_) std::fclose(file_);
  }
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  std::FILE* get() const { return file_; }

  std::string text() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) result.append(buffer, n);
    return result;
  }

 private:
  std::FILE* file_;
};

}  // namespace qelp::test
