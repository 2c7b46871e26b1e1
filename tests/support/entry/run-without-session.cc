// Runs a test program that is not a GoogleTest one (node, npm, Python, a
// script) the way the GoogleTest mains run theirs: outside the caller's
// desktop session, and in CI with a skip (exit 77) reported as a failure.
// usage: run-without-session [NAME=VALUE...] PROGRAM [ARG...]
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tests/support/session-environment.h"
#include "tests/support/test-support.h"

int main(int argc, char** argv) {
  testing_support::leave_session();
  int first = 1;
  for (; first < argc && std::strchr(argv[first], '=') && argv[first][0] != '='; ++first) putenv(argv[first]);
  if (first == argc) {
    std::fprintf(stderr, "usage: run-without-session [NAME=VALUE...] PROGRAM [ARG...]\n");
    return 2;
  }
  const pid_t parent = getpid();
  pid_t child = fork();
  if (child == 0) {
    // Never outlive the run (CTest ends this program at its time limit).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    execvp(argv[first], argv + first);
    std::perror(argv[first]);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  testing_support::remove_own_home();
  if (!WIFEXITED(status)) return 128 + WTERMSIG(status);
  int code = WEXITSTATUS(status);
  if (code == testing_support::kSkipExitCode && testing_support::prerequisites_required()) {
    std::fprintf(stderr, "FAILED: the test skipped, and CI=true needs every prerequisite\n");
    return 1;
  }
  return code;
}
