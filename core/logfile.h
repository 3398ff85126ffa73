// The shared log writer: one finished line to a log file that is opened and
// closed for that line alone. The TCP libraries' error logs (core/log.cpp)
// and the process library's runhost.log are written through it; each forms
// its own lines.
#pragma once

#include <cstddef>

namespace zelk::core {

// A descriptor held in reserve for the log (the platform's fileReserveTake
// and fileReserveRelease), so a line still gets through once the process has
// used up every other descriptor. take holds one (true when held); release
// gives it back to the system for the next open (true when one was held).
// Both are called under the log lock, which serialises them.
struct LogReserve {
  bool (*take)();
  bool (*release)();
};

// appendLogLine: writes the len bytes of line (its line end included) to the
// file at path in text mode, so a line feed is stored as the platform's line
// end. The file is appended to; with begun given and *begun 0 its content is
// replaced instead and *begun set to 1, also when the file cannot be opened:
// a log that starts afresh with each load of its library. *begun is read and
// set under the log lock, so only one line ever begins the file. With reserve
// given, the reserve is held around the line and given back when the open
// fails for want of descriptors (EMFILE, ENFILE), and the open is tried once
// more. Lines from several threads never interleave: the log lock, last in
// the lock order (core/watchdog.h), is held for the open, the write and the
// close. Returns fclose's result, or 0 when the file cannot be opened (the
// line is then lost and nothing else reports it). Blocks on the file system.
// Any thread.
int appendLogLine(const char* path, const char* line, std::size_t len, int* begun = nullptr,
                  const LogReserve* reserve = nullptr);

// holdReserve: reserve->take() under the log lock, so the reserve is held
// before the first line needs it. Any thread.
void holdReserve(const LogReserve* reserve);

}  // namespace zelk::core
