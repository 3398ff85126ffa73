#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "tests/exec/exec_fixture.h"

namespace exectest {

void waitEndedKeepOpen(jlong handle) {
  siginfo_t si;
  std::memset(&si, 0, sizeof si);
  // WNOWAIT: the child stays a zombie for the library to reap.
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(handle), &si, WEXITED | WNOWAIT), 0);
}

void setEnv(const char* name, const char* value) { setenv(name, value, 1); }

std::intptr_t openInheritable(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
}

void closeInheritable(std::intptr_t handle) { close(static_cast<int>(handle)); }

}  // namespace exectest
