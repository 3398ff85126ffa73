// The system's text for a native error number, for messages people read.
// Part of the platform layer (namespace plat), in a header of its own so the
// process library, which takes no socket code, can use it too.
#pragma once

namespace plat {

// errorText: the system's description of error (an errno value, a resolver
// code, or a WSAGetLastError/GetLastError value as this platform gives them)
// into buf, zero-terminated, cut to room bytes, without a line end or a
// trailing blank: strerror (gai_strerror for the resolver's negative codes)
// on POSIX, FormatMessage on Windows. "error <number>" when the system has
// no text for it. Returns the text's length. room >= 1. Never blocks; any
// thread.
int errorText(int error, char* buf, int room);

}  // namespace plat
