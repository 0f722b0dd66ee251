/*
 * Runs a child program with its standard input and output connected to pipes, while standard error
 * stays shared with the parent. The child is reaped once and its status kept, so Wait() and Kill()
 * can be called repeatedly and in either order. Destruction kills a child that hasn't been waited
 * for.
 */
#include "tests/support/sandbox/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

namespace vekt::test {
namespace {

// The pointers borrow from `strings`, which must outlive them.
std::vector<char*> Pointers(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  return pointers;
}

}  // namespace

Subprocess::Subprocess(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment) {
  std::vector<char*> args = Pointers(argv), env = Pointers(environment);
  for (char** entry = environ; *entry; ++entry) {
    // The name keeps its "=", so that adding "PATH=/x" replaces PATH but not PATHS.
    const std::string_view text = *entry, name = text.substr(0, text.find('=') + 1);
    bool replaced = false;
    for (const std::string& added : environment) replaced |= added.starts_with(name);
    if (!replaced) env.push_back(*entry);
  }
  args.push_back(nullptr);
  env.push_back(nullptr);

  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of executed programs; the copies that dup2 makes
  // lack the flag and survive.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || (pid_ = fork()) < 0) {
    throw std::system_error(errno, std::generic_category(), argv[0]);
  }
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    execvpe(args[0], args.data(), env.data());
    // _exit skips the exit handlers and buffered output copied from the parent.
    _exit(127);
  }
  // Unless the parent drops its copy of the output's write end, ReadAll() would never see the end.
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  output_ = out[0];
}

Subprocess::~Subprocess() {
  Kill();
  CloseInput();
  close(output_);
}

void Subprocess::Write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = TEMP_FAILURE_RETRY(write(input_, text.data(), text.size()));
    if (n < 0) throw std::system_error(errno, std::generic_category(), "write to child");
    text.remove_prefix(n);
  }
}

void Subprocess::CloseInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

std::string Subprocess::ReadLine() {
  std::string line;
  // Reads single bytes so that nothing past the newline is consumed. An empty line and the end of
  // output both give "".
  for (char c; TEMP_FAILURE_RETRY(read(output_, &c, 1)) == 1 && c != '\n';) line += c;
  return line;
}

std::string Subprocess::ReadAll() {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = TEMP_FAILURE_RETRY(read(output_, buffer, sizeof(buffer)));
    if (n <= 0) return text;
    text.append(buffer, n);
  }
}

int Subprocess::Wait() {
  if (status_ < 0) {
    int status = 0;
    TEMP_FAILURE_RETRY(waitpid(pid_, &status, 0));
    // Exit code 3 gives 3; death by SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return status_;
}

int Subprocess::Kill() {
  // Once reaped, the pid may belong to another process.
  if (status_ < 0) kill(pid_, SIGKILL);
  return Wait();
}

ProgramResult RunProgram(const std::vector<std::string>& argv, std::string_view input) {
  Subprocess child(argv);
  child.Write(input);
  // Lets a child that reads to the end of its input finish, before ReadAll() waits for its output
  // to close.
  child.CloseInput();
  std::string output = child.ReadAll();
  return {child.Wait(), std::move(output)};
}

}  // namespace vekt::test
