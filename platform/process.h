// The operating-system layer for processes: run a command line through the
// command interpreter, start a program, wait for it, end it.
//
// One contract, two backends (platform/posix/process_posix.cpp,
// platform/win32/process_win32.cpp), chosen in CMake. Only the process library
// uses it. Error numbers are the platform's own: GetLastError on Windows,
// errno on POSIX.
//
// A process handle is a 32-bit value that names a started program to this
// layer; kNoProcess (-1) is "no process". Windows: the process handle itself,
// which the system keeps within 32 bits even in 64-bit processes. POSIX: the
// child's process id, which the layer accepts only from procStart until
// procClose (its table of the children it started and has not reaped marks
// those); any other value is refused without reaching the operating system,
// so a stale or forged handle can never wait for, signal or reap a process
// the layer did not start. No call waits for a child beyond its own limit:
// POSIX reaps children without blocking, with a thread of its own for those
// closed while they still ran (see procClose).
#pragma once

#include <cstdint>

namespace plat {

using ProcHandle = std::int32_t;
inline constexpr ProcHandle kNoProcess = -1;

// procSystem: hands the zero-terminated command line to the command
// interpreter and waits until it ends. Returns the interpreter's exit status,
// or -1 when no interpreter could be started. Windows: the C runtime's system
// (COMSPEC, "/c"). POSIX: /bin/sh -c <command> started with posix_spawn,
// reaped with waitpid; a shell ended by a signal gives 128 + the signal
// number. The caller's signal dispositions are never changed and no SIGCHLD
// handler is installed (unlike the C library's system). Blocks the calling
// thread for the whole run. Any thread, any number at once. No log. POSIX:
// -1 as well when no room for the shell can be had in the layer's table of
// children (memory is out), or when the wait for the shell fails; the shell
// is then reaped later, as procClose reaps a child still running.
[[nodiscard]] int procSystem(const char* command);

// procStart: starts a program without a window, in the given working
// directory, with the caller's environment and inheritable handles, and
// returns its handle at once (the program runs on). commandLine is the whole
// command line, leading blanks included; the program is its first word. On
// failure returns kNoProcess and stores the platform's error number in *error.
// Never blocks beyond the start itself. Any thread.
// Windows: CreateProcessA(no application name, commandLine, no security
// attributes, handles inherited, CREATE_NO_WINDOW alone, the caller's
// environment, directory, a zeroed STARTUPINFO whose title is the command's
// first word after leading spaces, at most 63 characters); the thread handle
// is closed at once. commandLine must be writable.
// POSIX: commandLine is split into arguments by the Windows C runtime's argv
// rules (see splitCommandLine) and the program started with posix_spawnp
// (PATH search, no shell), its working directory set in the child; a start
// failure (no such program, no such directory) is reported here, not by the
// child. A relative program path with a slash is taken from the caller's
// current directory, as CreateProcess does, not from the new one. The
// child's entry in the table is made ready before the spawn, so a started
// child is always recorded; when no room can be had (memory is out) nothing
// is started and the error is ENOMEM.
[[nodiscard]] ProcHandle procStart(char* commandLine, const char* directory, int* error);

enum class ProcWait { Ended, TimedOut, Failed };

// procWait: waits for the program to end, at most ms milliseconds, ms read as
// an unsigned 32-bit count in which 0xFFFFFFFF (-1) means without limit and 0
// means test once. Ended: *exitCode holds its exit code (POSIX: the exit
// status, or 128 + the signal number for a program ended by a signal).
// TimedOut: still running. Failed: the wait failed, the program's exit code
// cannot be read (Windows), or the handle names no open process (refused
// without a system call: Windows: any value below 1; POSIX: any value not in
// the table). Never closes the handle. Blocks up to ms, and no longer than
// the program runs: Windows waits on the handle; POSIX looks once, then
// sleeps in poll on a process descriptor (pidfd_open) until the program ends
// or the limit passes, and only where the kernel lacks pidfd_open (ENOSYS,
// remembered), no descriptor is free or the poll fails looks again after
// short sleeps (1 ms growing to 10 ms). POSIX never reaps here, so a
// concurrent procClose on the same handle cannot hand a recycled pid to this
// wait. Any thread. No log.
[[nodiscard]] ProcWait procWait(ProcHandle h, std::uint32_t ms, int* exitCode);

// procKill: ends the program at once (Windows: TerminateProcess with
// exitCode; POSIX: SIGKILL, exitCode unused). True when the kill was made:
// the program ends, or had ended already (Windows gives the termination
// asynchronously: wait for its end if it matters). False when it failed,
// with the platform's error number in *error; the program then runs on. A
// refused handle (see procWait) reaches no system call and gives false with
// ESRCH (POSIX) or ERROR_INVALID_HANDLE (Windows). Never blocks.
[[nodiscard]] bool procKill(ProcHandle h, int exitCode, int* error);

// procClose: releases the handle; its value must not be used again. Never
// blocks, whatever state the program is in; the program itself runs on.
// Windows: CloseHandle. POSIX: reaps the child if it has ended; a child still
// running (a failed wait or kill left it so), or whose reap failed, stays in
// the table without a handle and is reaped later, once it has ended, by a
// thread of the layer that looks without blocking (10 ms between looks,
// growing to 500 ms; where no thread can be started, at the next procStart
// or procClose), so no child is left a zombie. A handle that is not in the
// table is ignored. Of two threads closing one handle, only one reaps. Any
// thread.
void procClose(ProcHandle h);

// splitCommandLine: splits a command line into arguments by the rules of the
// Windows C runtime (the ones behind argv): leading blanks and tabs are
// skipped; the first word, the program, ends at a blank or tab outside double
// quotes, its quotes are dropped and backslashes are plain characters; in the
// other words 2n backslashes before a quote give n backslashes and the quote
// opens or closes a quoted part, 2n+1 backslashes before a quote give n
// backslashes and a literal quote, other backslashes are plain, and "" inside
// a quoted part is a literal quote that leaves the part open. Writes the
// zero-terminated words one after another into out (room for outSize bytes)
// and returns the number of words, or -1 when out is too small. Pure; any
// thread. A line of blanks only gives 0 words.
[[nodiscard]] int splitCommandLine(const char* line, char* out, int outSize);

}  // namespace plat
