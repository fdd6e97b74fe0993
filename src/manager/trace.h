// The trace: one line per fact of what the manager decided and why, off
// unless the process is started with QVLENSOR_LOG set.
//
//   QVLENSOR_LOG        a disk file to append to, or "debug" for OutputDebugStringA
//   QVLENSOR_LOG_LEVEL  "off", "errors", "decisions" (the default) or "messages"
//                       (also the records of lists, the entries of install
//                       blocks and the Plug and Play devices passed over),
//                       in any letter case, blanks around it ignored; a value
//                       that names no level is named in the log, which then
//                       takes the default
//
// Both are read when the library is loaded into a process. A line is written
// whole with one WriteFile under a mutex named after the file's identity, so
// that the lines of several threads and processes interleave without loss,
// whatever path each names the file by. A file that reaches kMaxLogBytes is
// moved to "<file>.1" (replacing an older one) and started anew. A log that
// cannot be opened, or is not a disk file, leaves the library as it is
// without a log. No line waits for the log longer than the mutex's bound: a
// line that cannot have the mutex in time or cannot be written turns the
// trace off for the process, with one line to OutputDebugStringA that says
// why.
#pragma once

#include <windows.h>

namespace trace {

enum Level : LONG { kOff = 0, kErrors = 1, kDecisions = 2, kMessages = 3 };

constexpr DWORD kMaxLogBytes = 1024 * 1024;
// The longest line, its end included; longer ones are cut.
constexpr DWORD kMaxLineBytes = 1024;

// The level in force; kOff while no log is open. Set at process attach and
// detach, and to kOff by the first line that the log cannot take; read by
// every thread without a lock.
extern volatile LONG g_level;

inline bool On(Level level) { return g_level >= level; }

// Reads the two variables and opens the log; called at process attach,
// under the loader's lock, before any other call of the library.
void Start(HINSTANCE library);
// Closes the log; called at process detach, after every other call.
void Stop();

// Formats and writes one line at `level` (the caller has tested On(level);
// kOff is the log's own lines).
// Conversions: %s, %.*s (a field read no further than its size), %c, %d, %u,
// %x (with a width and 0 flag, %08x), %p, and the system's own:
//   %R  a result code by name (QvLensorResultName)
//   %M  a message code by name
//   %E  a Windows error: its number and text
// The 'l' modifier is accepted and ignored. Keeps the thread's last error.
// Thread-safe: a stack buffer and the log's mutex.
void Line(Level level, const char* format, ...);

// "MSG_OPEN_INTERFACE", or null.
const char* MessageName(DWORD code);

}  // namespace trace

// One trace line when the log is on at `level` (kErrors, kDecisions or
// kMessages); nothing but a test of one variable when it is off.
#define QV_TRACE(level, ...)                                                       \
    do {                                                                           \
        if (::trace::On(::trace::level)) ::trace::Line(::trace::level, __VA_ARGS__); \
    } while (0)
