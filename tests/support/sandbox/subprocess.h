#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vekt::test {

// A child process whose standard input and output are pipes to its owner. It is killed when this
// object, or the thread that made it, ends. Not thread-safe.
class Subprocess {
 public:
  // argv[0] is searched in PATH. `environment` holds additional NAME=value entries.
  explicit Subprocess(const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment = {});
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();

  pid_t pid() const { return pid_; }

  void Write(std::string_view text);
  void CloseInput();

  // The next line without its newline; empty at the end of the output.
  std::string ReadLine();
  std::string ReadAll();

  // Both return the exit status, or 128 plus the signal that ended the process.
  int Wait();
  int Kill();

 private:
  pid_t pid_ = -1;
  int status_ = -1;  // Negative until the process has been reaped.
  int input_ = -1;
  int output_ = -1;
};

struct ProgramResult {
  int status;
  std::string output;
};

// Runs a program to its end. `input` must fit a pipe.
ProgramResult RunProgram(const std::vector<std::string>& argv, std::string_view input = {});

}  // namespace vekt::test
