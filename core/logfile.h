// The shared log writer: one finished line to a log file that is opened and
// closed for that line alone. The TCP libraries' error logs (core/log.cpp)
// and the process library's runhost.log are written through it; each forms
// its own lines.
#pragma once

#include <cstddef>

namespace zelk::core {

// appendLogLine: writes the len bytes of line (its line end included) to the
// file at path in text mode, so a line feed is stored as the platform's line
// end. The file is appended to; with begun given and *begun 0 its content is
// replaced instead and *begun set to 1, also when the file cannot be opened:
// a log that starts afresh with each load of its library. *begun is read and
// set under the log lock, so only one line ever begins the file. Lines from
// several threads never interleave: the log lock, last in the lock order
// (core/watchdog.h), is held for the open, the write and the close. Returns
// fclose's result, or 0 when the file cannot be opened (the line is then lost
// and nothing else reports it). Blocks on the file system. Any thread.
int appendLogLine(const char* path, const char* line, std::size_t len, int* begun = nullptr);

}  // namespace zelk::core
