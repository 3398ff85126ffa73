// The entry point of every GoogleTest suite here, in place of gtest_main.
//
// A run that selects no test case fails: GoogleTest itself exits 0 when its
// filter or shard matches nothing, so a renamed case would silently stop
// running. The check lives in the binary rather than in ctest's view of its
// output, so it holds unchanged wherever the binary runs (natively, under
// wine, inside an emulated guest) and leaves the exit status, which the
// sanitizers' leak report at exit also sets, in charge.
//
// --zelk_shard=I/N runs the I-th (0-based) of N parts of the selected cases,
// by GoogleTest's own round-robin sharding. It is taken from the command line
// and handed to GoogleTest through its environment variables here, inside
// the process, because an emulator or a guest need not pass the host's
// environment on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kShardFlag = "--zelk_shard=";

void setEnv(const char* name, int value) {
  const std::string v = std::to_string(value);
#if defined(_WIN32)
  const std::string entry = std::string(name) + "=" + v;
  (void)_putenv(entry.c_str());
#else
  (void)setenv(name, v.c_str(), 1);
#endif
}

// Takes --zelk_shard=I/N out of argv. False for a malformed value.
bool takeShardFlag(int* argc, char** argv) {
  int out = 1;
  bool ok = true;
  for (int i = 1; i < *argc; ++i) {
    const char* a = argv[i];
    if (std::strncmp(a, kShardFlag, std::strlen(kShardFlag)) != 0) {
      argv[out++] = argv[i];
      continue;
    }
    int index = -1;
    int total = 0;
    char end = 0;
    if (std::sscanf(a + std::strlen(kShardFlag), "%d/%d%c", &index, &total, &end) != 2 ||
        total < 1 || index < 0 || index >= total) {
      std::fprintf(stderr, "bad %s: want I/N with 0 <= I < N\n", a);
      ok = false;
      continue;
    }
    setEnv("GTEST_TOTAL_SHARDS", total);
    setEnv("GTEST_SHARD_INDEX", index);
  }
  argv[out] = nullptr;
  *argc = out;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (!takeShardFlag(&argc, argv)) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  if (GTEST_FLAG_GET(list_tests)) return result;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (unit.test_to_run_count() == 0) {
    std::printf("[  FAILED  ] no test case ran: the filter or shard selects none\n");
    std::fflush(stdout);
    return 1;
  }
  return result;
}
