// errorText on POSIX: strerror_r, and gai_strerror for resolver codes.
#include <netdb.h>

#include <cstdio>
#include <cstring>

#include "platform/errtext.h"

namespace plat {

namespace {
// The GNU strerror_r returns the text; the XSI one fills buf. Either way
// the text ends up where this returns.
[[maybe_unused]] const char* pickText(int rc, char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* pickText(const char* text, char*) { return text; }
}  // namespace

int errorText(int error, char* buf, int room) {
  char own[256] = {};
  const char* text = nullptr;
  // The resolver's codes (EAI_*) are negative; errno values positive.
  if (error < 0) {
    text = gai_strerror(error);
  } else if (error > 0) {
    text = pickText(strerror_r(error, own, sizeof own), own);
  }
  if (text == nullptr || text[0] == '\0' || std::strncmp(text, "Unknown error", 13) == 0) {
    std::snprintf(own, sizeof own, "error %d", error);
    text = own;
  }
  std::snprintf(buf, static_cast<std::size_t>(room), "%s", text);
  return static_cast<int>(std::strlen(buf));
}

}  // namespace plat
