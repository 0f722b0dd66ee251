/*
 * Starts a child by fork and execvp, tying its life to the parent's before the new program runs.
 */
#include "minicluster/supervisor/spawn.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "minicluster/store/refusal.h"

namespace vekt::fs::minicluster {

pid_t Spawn(const std::string& program, const std::vector<std::string>& argv,
            const std::function<void()>& prepare) {
  std::vector<char*> pointers;
  for (const std::string& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);

  const pid_t parent = getpid(), child = fork();
  CheckSystem(child >= 0, "cannot start " + argv[0]);
  if (child > 0) return child;

  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before prctl took effect, and then no signal would come.
  if (getppid() != parent) _exit(1);
  // A blocked signal stays blocked across exec, and the supervisor blocks several to read them
  // from a descriptor.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  prepare();
  execvp(program.c_str(), pointers.data());
  fprintf(stderr, "vekt-minicluster: %s: %s\n", argv[0].c_str(), strerror(errno));
  _exit(127);
}

}  // namespace vekt::fs::minicluster
