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

// The log directory: where every log file of the library goes. Read once
// while the library loads (jni/logdir.h) and set here before the first line;
// until then, and when it is set to nothing, a log goes where its path says
// (the current directory).
//
// kLogPathRoom: the bytes a log's path may take, its terminator included.
inline constexpr std::size_t kLogPathRoom = 4096;
// setLogDir: dir (UTF-8, as plat::fileOpenLog takes it) is the directory of
// every log file from now on; null or empty: none (each path as given). A
// directory too long for a path (kLogPathRoom) is kept as unusable: lines
// are then lost, as they are for a directory that cannot be written. Takes
// the log lock; any thread.
void setLogDir(const char* dir);
// setLogDirUnusable: as setLogDir with a directory too long for a path:
// lines are lost until the next setLogDir. Takes the log lock; any thread.
void setLogDirUnusable();
// logDirStatus: the log directory in use, into dir (room bytes, UTF-8,
// zero-terminated; empty for the current directory; cut to fit), and
// whether a log can be written there now: 0, or the native error (positive)
// why not: plat::dirUsable's, checked by this call, or plat::kNameTooLong
// for a directory too long for a path (setLogDirUnusable). Takes the log
// lock; blocks on the file system; any thread.
[[nodiscard]] int logDirStatus(char* dir, std::size_t room);
// joinLogPath: the path of a log in dir: path itself when dir is null or
// empty, else dir, a separator, and path's file name (what follows its last
// '/', or on Windows its last '/' or '\'). The separator is '\' on
// Windows, '/' elsewhere, left out when dir already ends in one. Writes at
// most room bytes to out, terminator included; false (out empty) when the
// path does not fit. Pure.
bool joinLogPath(const char* dir, const char* path, char* out, std::size_t room);

// appendLogLine: writes the len bytes of line (its line end included) to the
// file at path in text mode (path joined with the log directory, when one is
// set: joinLogPath), so a line feed is stored as the platform's line end.
// The file is opened with plat::fileOpenLog: a link or another file planted
// at its name is never written to, and a file it creates is the process's
// own. The file is appended to; with begun given and *begun 0 it starts
// afresh instead (its lines removed when it is the process's own file; any
// other file is only appended to) and *begun is set to 1, also when the file
// cannot be opened: a log that starts afresh with each load of its library.
// *begun is read and set under the log lock, so only one line ever begins
// the file. With reserve given, the reserve is held around the line and
// given back when the open fails for want of descriptors
// (plat::outOfFiles), and the open is tried once more. Lines from several
// threads never interleave: the log lock, last in the lock order
// (core/watchdog.h), is held for the open, the write and the close. Returns
// fclose's result, or 0 when the file cannot be opened or is refused (the
// line is then lost and nothing else reports it). Blocks on the file system.
// Any thread.
int appendLogLine(const char* path, const char* line, std::size_t len, int* begun = nullptr,
                  const LogReserve* reserve = nullptr);

// holdReserve: reserve->take() under the log lock, so the reserve is held
// before the first line needs it. Any thread.
void holdReserve(const LogReserve* reserve);

}  // namespace zelk::core
