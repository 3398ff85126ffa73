// A program for the launcher suites to start.
//   probe sleep <ms> <code>  sleeps, then exits with <code>
//   probe write <h> <text>   writes text to the inherited file handle or
//                            descriptor h; exits 0 if all went out, else 93
//   probe <anything>         writes "probe.out" in its working directory, one
//                            item a line: cwd=, then (Windows) cmdline= and
//                            title=, then env= (ZELK_PROBE_ENV), then arg=
//                            for each argument after the program; exits 0
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#ifdef _WIN32
#include <direct.h>
#include <windows.h>
#define getcwd _getcwd
#else
#include <unistd.h>
#endif

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "sleep") == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return std::atoi(argv[3]);
  }
  if (argc == 4 && std::strcmp(argv[1], "write") == 0) {
    const unsigned long long h = std::strtoull(argv[2], nullptr, 10);
    const std::size_t n = std::strlen(argv[3]);
#ifdef _WIN32
    DWORD written = 0;
    const bool ok = WriteFile(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h)), argv[3],
                              static_cast<DWORD>(n), &written, nullptr) &&
                    written == n;
#else
    const bool ok = write(static_cast<int>(h), argv[3], n) == static_cast<ssize_t>(n);
#endif
    return ok ? 0 : 93;
  }
  std::FILE* f = std::fopen("probe.out.tmp", "wb");
  if (f == nullptr) return 90;
  char cwd[4096] = {};
  if (getcwd(cwd, sizeof cwd) == nullptr) return 91;
  std::fprintf(f, "cwd=%s\n", cwd);
#ifdef _WIN32
  std::fprintf(f, "cmdline=%s\n", GetCommandLineA());
  char title[256] = {};
  GetConsoleTitleA(title, sizeof title);
  std::fprintf(f, "title=%s\n", title);
#endif
  const char* env = std::getenv("ZELK_PROBE_ENV");
  std::fprintf(f, "env=%s\n", env != nullptr ? env : "(unset)");
  for (int i = 1; i < argc; ++i) std::fprintf(f, "arg=%s\n", argv[i]);
  std::fclose(f);
  // Appears whole or not at all, so a test can wait for it.
  std::remove("probe.out");
  return std::rename("probe.out.tmp", "probe.out") == 0 ? 0 : 92;
}
