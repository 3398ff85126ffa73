// Command-line splitting by the Windows C runtime's argv rules: the POSIX
// backend starts programs without a shell, so it must turn the command line
// that the Windows build hands to CreateProcess into the argv that the started
// program would have seen there. Pure code, built with either backend.
#include "platform/process.h"

namespace plat {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Appends to out without ever writing past outSize; `ok` records overflow.
struct Out {
  char* buf;
  int size;
  int used = 0;
  bool ok = true;
  void put(char c) {
    if (used < size) {
      buf[used++] = c;
    } else {
      ok = false;
    }
  }
};

}  // namespace

int splitCommandLine(const char* line, char* out, int outSize) {
  Out o{out, outSize};
  const char* p = line;
  while (isBlank(*p)) ++p;
  if (*p == '\0') return 0;

  // The program: quotes only group, backslashes are plain (a file name cannot
  // hold a quote).
  bool inQuotes = false;
  for (; *p != '\0'; ++p) {
    if (*p == '"') {
      inQuotes = !inQuotes;
      continue;
    }
    if (!inQuotes && isBlank(*p)) break;
    o.put(*p);
  }
  o.put('\0');
  int words = 1;

  for (;;) {
    while (isBlank(*p)) ++p;
    if (*p == '\0') break;
    inQuotes = false;
    for (;;) {
      int backslashes = 0;
      while (*p == '\\') {
        ++p;
        ++backslashes;
      }
      bool copy = true;
      if (*p == '"') {
        if (backslashes % 2 == 0) {
          if (inQuotes && p[1] == '"') {
            ++p;  // "" inside quotes: one literal quote, still quoted
          } else {
            copy = false;
            inQuotes = !inQuotes;
          }
        }
        backslashes /= 2;
      }
      while (backslashes-- > 0) o.put('\\');
      if (*p == '\0' || (!inQuotes && isBlank(*p))) break;
      if (copy) o.put(*p);
      ++p;
    }
    o.put('\0');
    ++words;
  }
  return o.ok ? words : -1;
}

}  // namespace plat
