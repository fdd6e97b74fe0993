#include "manager/trace.h"

#include <stdarg.h>

#include "QvLensor.h"
#include "manager/names.h"
#include "manager/owners.h"

namespace trace {

volatile LONG g_level = kOff;

namespace {

constexpr char kLogVariable[] = "QVLENSOR_LOG";
constexpr char kLevelVariable[] = "QVLENSOR_LOG_LEVEL";
constexpr char kDebugSink[] = "debug";
// How long a line waits for another writer of the log to let go of its
// mutex. A writer holds it for one write (or the move to "<file>.1"), so a
// longer hold means a writer that is stuck (stopped in a debugger, say):
// the trace then stops rather than make every message wait.
constexpr DWORD kMutexWaitMs = 2000;
constexpr DWORD kCopyChunk = 4096;

struct Log {
    bool debug = false;
    FileHandle file;
    KernelHandle mutex;
    char path[MAX_PATH] = {};
    char oldPath[MAX_PATH + 2] = {};
    // Set once by the first line that could not be written; no line is
    // written to the file after it. Changed with an interlocked exchange.
    volatile LONG failed = 0;
};
Log g_log;

// The word that starts the text of a line of each level; the log's own lines
// (opened, closed) are written whatever the level.
const char* const kLineWords[] = {"trace", "error", "decision", "message"};
// The levels as QVLENSOR_LOG_LEVEL names them.
const char* const kLevelNames[] = {"off", "errors", "decisions", "messages"};

// ---- Text ----

// The output of one line: never more than kMaxLineBytes - 2, so that its end
// always fits.
class LineText final {
public:
    void Put(char c) {
        if (length_ < kMaxLineBytes - 2) text_[length_++] = c;
    }
    // A text from outside (a name, a path): control characters are written
    // as \xNN, so that a name holding a line break cannot cut a line in two.
    void Put(const char* s, DWORD max = 0xFFFFFFFFu) {
        for (DWORD i = 0; i < max && s[i] != '\0'; ++i) {
            const unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x20 && c != 0x7F) {
                Put(s[i]);
                continue;
            }
            Put("\\x");
            Number(c, 16, 2, '0', true);
        }
    }
    void Number(DWORD value, unsigned base, unsigned width, char fill, bool upper = false) {
        char digits[12];
        unsigned count = 0;
        const char* table = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            digits[count++] = table[value % base];
            value /= base;
        } while (value != 0);
        for (unsigned i = count; i < width; ++i) Put(fill);
        while (count) Put(digits[--count]);
    }
    void Signed(LONG value, unsigned width, char fill) {
        if (value < 0) {
            Put('-');
            Number(0u - static_cast<DWORD>(value), 10, width ? width - 1 : 0, fill);
        } else {
            Number(static_cast<DWORD>(value), 10, width, fill);
        }
    }
    void Hex(DWORD value) {
        Put("0x");
        Number(value, 16, 0, '0', true);
    }
    void Code(DWORD code, const char* name) {
        if (name) Put(name);
        else Hex(code);
    }
    void Error(DWORD error);
    void End() {
        text_[length_++] = '\r';
        text_[length_++] = '\n';
    }
    const char* text() const { return text_; }
    DWORD length() const { return length_; }
    // Ends the text as a C string (OutputDebugStringA).
    const char* CString() {
        text_[length_ < kMaxLineBytes ? length_ : kMaxLineBytes - 1] = '\0';
        return text_;
    }

private:
    char text_[kMaxLineBytes];
    DWORD length_ = 0;
};

// "5 (Access is denied)": the number and the system's text without its end.
void LineText::Error(DWORD error) {
    Number(error, 10, 0, ' ');
    char message[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                  message, sizeof(message), nullptr);
    while (length && (message[length - 1] == '\r' || message[length - 1] == '\n' || message[length - 1] == ' ' ||
                      message[length - 1] == '.'))
        --length;
    if (!length) return;
    Put(" (");
    Put(message, length);
    Put(')');
}

void Format(LineText& out, const char* format, va_list args) {
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            out.Put(*f);
            continue;
        }
        ++f;
        char fill = ' ';
        unsigned width = 0;
        DWORD precision = 0xFFFFFFFFu;
        if (*f == '0') {
            fill = '0';
            ++f;
        }
        while (*f >= '0' && *f <= '9') width = width * 10 + static_cast<unsigned>(*f++ - '0');
        if (f[0] == '.' && f[1] == '*') {
            precision = static_cast<DWORD>(va_arg(args, int));
            f += 2;
        }
        while (*f == 'l') ++f;
        switch (*f) {
        case 's': {
            const char* s = va_arg(args, const char*);
            out.Put(s ? s : "(null)", precision);
            break;
        }
        case 'c': out.Put(static_cast<char>(va_arg(args, int))); break;
        case 'd': out.Signed(va_arg(args, LONG), width, fill); break;
        case 'u': out.Number(va_arg(args, DWORD), 10, width, fill); break;
        case 'x': out.Number(va_arg(args, DWORD), 16, width, fill); break;
        case 'X': out.Number(va_arg(args, DWORD), 16, width, fill, true); break;
        case 'p':
            out.Put("0x");
            out.Number(static_cast<DWORD>(reinterpret_cast<UINT_PTR>(va_arg(args, void*))), 16, 8, '0', true);
            break;
        case 'R': {
            const DWORD code = va_arg(args, DWORD);
            out.Code(code, QvLensorResultName(code));  // the public header's names
            break;
        }
        case 'M': {
            const DWORD code = va_arg(args, DWORD);
            out.Code(code, MessageName(code));
            break;
        }
        case 'E': out.Error(va_arg(args, DWORD)); break;
        case '%': out.Put('%'); break;
        case '\0': return;
        default: out.Put('%'); out.Put(*f); break;
        }
    }
}

// "2026-12-23 16:40:01.123 pid 28 tid 36 decision: "
void Prefix(LineText& out, Level level) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    out.Number(now.wYear, 10, 4, '0');
    out.Put('-');
    out.Number(now.wMonth, 10, 2, '0');
    out.Put('-');
    out.Number(now.wDay, 10, 2, '0');
    out.Put(' ');
    out.Number(now.wHour, 10, 2, '0');
    out.Put(':');
    out.Number(now.wMinute, 10, 2, '0');
    out.Put(':');
    out.Number(now.wSecond, 10, 2, '0');
    out.Put('.');
    out.Number(now.wMilliseconds, 10, 3, '0');
    out.Put(" pid ");
    out.Number(GetCurrentProcessId(), 10, 0, ' ');
    out.Put(" tid ");
    out.Number(GetCurrentThreadId(), 10, 0, ' ');
    out.Put(' ');
    out.Put(kLineWords[level]);
    out.Put(": ");
}

// One line of the log's own straight to the debugger: what became of the log
// when the log itself cannot take it.
void TellDebugger(const char* format, ...) {
    LineText out;
    Prefix(out, kOff);
    va_list args;
    va_start(args, format);
    Format(out, format, args);
    va_end(args);
    out.End();
    OutputDebugStringA(out.CString());
}

// The trace stops for the rest of the process's life with the library, with
// one line to the debugger saying why; the first caller says it. Other
// threads already past their test of the level may still try one line.
void StopForGood(const char* why, DWORD error = ERROR_SUCCESS) {
    if (InterlockedExchange(&g_log.failed, 1) != 0) return;
    InterlockedExchange(&g_level, kOff);
    if (error == ERROR_SUCCESS)
        TellDebugger("QvLensor's log \"%s\": the trace is off: %s", g_log.path, why);
    else
        TellDebugger("QvLensor's log \"%s\": the trace is off: %s: error %E", g_log.path, why, error);
}

// ---- The file ----

void AppendHex(char* text, DWORD* at, DWORD value) {
    for (int shift = 28; shift >= 0; shift -= 4) text[(*at)++] = "0123456789ABCDEF"[(value >> shift) & 0xF];
}

// The mutex of one log file, shared by every process that writes it, named
// after the file itself: its volume's serial number and its index on that
// volume, the same for every path that leads to it (its short name, a
// spelling in other letter case, a folder reached through a link). A file
// system that gives no index (some network redirectors of Windows 9x) has
// it named after the full path instead, without the backslashes that kernel
// object names reserve and in one case; Windows 9x takes names of at most
// MAX_PATH characters, and two long paths that share the first ones then
// share a mutex, which costs only waiting.
HANDLE OpenLogMutex(HANDLE file, const char* fullPath) {
    char name[MAX_PATH];
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(file, &info) && (info.nFileIndexHigh | info.nFileIndexLow) != 0) {
        lstrcpyA(name, "QvLensorLog:");
        DWORD at = lstrlenA(name);
        AppendHex(name, &at, info.dwVolumeSerialNumber);
        name[at++] = '-';
        AppendHex(name, &at, info.nFileIndexHigh);
        AppendHex(name, &at, info.nFileIndexLow);
        name[at] = '\0';
        return CreateMutexA(nullptr, FALSE, name);
    }
    lstrcpyA(name, "QvLensorLogPath:");
    DWORD at = lstrlenA(name);
    for (const char* p = fullPath; *p && at < sizeof(name) - 1; ++p) {
        char c = *p;
        if (c == '\\') c = '/';
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        name[at++] = c;
    }
    name[at] = '\0';
    return CreateMutexA(nullptr, FALSE, name);
}

// The file's contents go to "<file>.1", replacing an older one, and the file
// starts again empty. Under the mutex. Copied through this process's own
// handle: other processes keep the file open, so it cannot be renamed.
void Rotate() {
    FileHandle old(CreateFileA(g_log.oldPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (old) {
        SetFilePointer(g_log.file.get(), 0, nullptr, FILE_BEGIN);
        char chunk[kCopyChunk];
        DWORD read = 0;
        DWORD written = 0;
        while (ReadFile(g_log.file.get(), chunk, sizeof(chunk), &read, nullptr) && read != 0)
            if (!WriteFile(old.get(), chunk, read, &written, nullptr)) break;
    }
    SetFilePointer(g_log.file.get(), 0, nullptr, FILE_BEGIN);
    SetEndOfFile(g_log.file.get());
}

// Appends one line under the mutex. A line that cannot have the mutex in
// time, or cannot be written whole, is dropped, and the trace stops.
void WriteToFile(const char* text, DWORD length) {
    if (g_log.failed) return;
    const DWORD waited = WaitForSingleObject(g_log.mutex.get(), kMutexWaitMs);
    if (waited == WAIT_TIMEOUT)
        return StopForGood("another writer has held the log's mutex for more than 2 s (a process stopped in a debugger?)");
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED)
        return StopForGood("the log's mutex cannot be waited for", GetLastError());
    // The end, where other processes may have written since: the file's size.
    const DWORD size = SetFilePointer(g_log.file.get(), 0, nullptr, FILE_END);
    if (size != INVALID_SET_FILE_POINTER && size + length > kMaxLogBytes) {
        Rotate();
        SetFilePointer(g_log.file.get(), 0, nullptr, FILE_END);
    }
    DWORD written = 0;
    const bool whole = WriteFile(g_log.file.get(), text, length, &written, nullptr) && written == length;
    const DWORD error = whole ? ERROR_SUCCESS : GetLastError();
    ReleaseMutex(g_log.mutex.get());
    if (!whole) StopForGood("a line cannot be written", error ? error : ERROR_WRITE_FAULT);
}

// QVLENSOR_LOG_LEVEL as read: the level it names, or decisions for a value
// that names none (kept to be named in the log).
struct LevelSetting {
    Level level = kDecisions;
    bool named = true;       // false: the value names no level
    char value[64] = {};     // the value as given, or a word for one too long to keep
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The level names, singular or plural, compared without regard to the case
// of letters and with the blanks around them taken off.
LevelSetting ReadLevel() {
    LevelSetting setting;
    char text[sizeof(setting.value)];
    const DWORD length = GetEnvironmentVariableA(kLevelVariable, text, sizeof(text));
    if (length == 0) return setting;
    if (length >= sizeof(text)) {
        setting.named = false;
        lstrcpyA(setting.value, "(a value too long to be a level)");
        return setting;
    }
    lstrcpyA(setting.value, text);
    DWORD first = 0;
    DWORD end = length;
    while (first < end && IsBlank(text[first])) ++first;
    while (end > first && IsBlank(text[end - 1])) --end;
    if (first == end) return setting;  // blank: as if not set
    static const struct { const char* name; Level level; } kNames[] = {
        // The digits are the levels' order, as earlier versions took 1 and 3.
        {"off", kOff},             {"0", kOff},
        {"errors", kErrors},       {"error", kErrors},       {"1", kErrors},
        {"decisions", kDecisions}, {"decision", kDecisions}, {"2", kDecisions},
        {"messages", kMessages},   {"message", kMessages},   {"3", kMessages},
    };
    for (const auto& known : kNames) {
        if (!names::EqualIgnoringCase(text + first, end - first, known.name)) continue;
        setting.level = known.level;
        return setting;
    }
    setting.named = false;
    return setting;
}

// Opens the log; only a disk file is taken. A pipe, a console or a device
// may block a write for as long as its reader likes (a pipe whose reader
// never reads blocks for ever, with the mutex held that every writer of the
// log shares), and Windows 9x has no writes that wait for a bounded time.
bool OpenFile(const char* named) {
    char* filePart = nullptr;
    const DWORD length = GetFullPathNameA(named, sizeof(g_log.path), g_log.path, &filePart);
    if (length == 0 || length >= sizeof(g_log.path)) return false;
    lstrcpyA(g_log.oldPath, g_log.path);
    lstrcatA(g_log.oldPath, ".1");
    g_log.file.reset(CreateFileA(g_log.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!g_log.file) return false;
    if (GetFileType(g_log.file.get()) != FILE_TYPE_DISK) {
        TellDebugger("QvLensor's log \"%s\" is not a disk file (a pipe, a console or a device): no trace is written",
                     g_log.path);
        g_log.file.reset();
        return false;
    }
    g_log.mutex.reset(OpenLogMutex(g_log.file.get(), g_log.path));
    if (g_log.mutex) return true;
    g_log.file.reset();
    return false;
}

}  // namespace

void Start(HINSTANCE library) {
    const DWORD savedError = GetLastError();
    char named[MAX_PATH];
    const DWORD length = GetEnvironmentVariableA(kLogVariable, named, sizeof(named));
    const LevelSetting setting = ReadLevel();
    // At "off" nothing is opened, not even to be created.
    bool open = false;
    if (length != 0 && length < sizeof(named) && setting.level != kOff) {
        g_log.debug = names::EqualIgnoringCase(named, kDebugSink);
        open = g_log.debug || OpenFile(named);
    }
    if (open) {
        g_level = setting.level;
        char libraryPath[MAX_PATH] = {};
        char programPath[MAX_PATH] = {};
        GetModuleFileNameA(library, libraryPath, sizeof(libraryPath));
        GetModuleFileNameA(nullptr, programPath, sizeof(programPath));
        Line(kOff, "log opened at level %s: library \"%s\" in program \"%s\"", kLevelNames[setting.level], libraryPath,
             programPath);
        if (!setting.named)
            Line(kOff, "QVLENSOR_LOG_LEVEL \"%s\" names no level (off, errors, decisions, messages): level %s is used",
                 setting.value, kLevelNames[setting.level]);
    }
    SetLastError(savedError);
}

void Stop() {
    if (g_level != kOff) Line(kOff, "log closed: the library is unloaded");
    g_level = kOff;
    g_log.debug = false;
    g_log.file.reset();
    g_log.mutex.reset();
    g_log.failed = 0;
}

void Line(Level level, const char* format, ...) {
    const DWORD savedError = GetLastError();
    LineText out;
    Prefix(out, level);
    va_list args;
    va_start(args, format);
    Format(out, format, args);
    va_end(args);
    out.End();
    if (g_log.debug)
        OutputDebugStringA(out.CString());
    else if (g_log.file)
        WriteToFile(out.text(), out.length());
    SetLastError(savedError);
}

const char* MessageName(DWORD code) {
    static const char* const kRuntime[] = {
        "MSG_GET_VERSION", "MSG_GET_RESERVED", "MSG_OPEN", "MSG_CLOSE", "MSG_OPEN_INTERFACE",
        "MSG_CLOSE_INTERFACE", "MSG_ENUM_DEVICES", "MSG_GET_DEVICE_COUNT", "MSG_START_NOTIFICATION",
        "MSG_STOP_NOTIFICATION", "MSG_GET_DEVICE_STATUS", "MSG_GET_STATUS_COUNT", "MSG_ENUM_DEVICE_STATUS",
    };
    static const char* const kInstall[] = {
        "IMSG_BEGIN_INSTALL", "IMSG_END_INSTALL", "IMSG_REGISTER_INTERFACES",
        "IMSG_UNREGISTER_INTERFACES", "IMSG_REGISTER_DEVICE", "IMSG_UNREGISTER_DEVICE",
    };
    if (code - MSG_GET_VERSION < sizeof(kRuntime) / sizeof(kRuntime[0])) return kRuntime[code - MSG_GET_VERSION];
    if (code - IMSG_BEGIN_INSTALL < sizeof(kInstall) / sizeof(kInstall[0])) return kInstall[code - IMSG_BEGIN_INSTALL];
    if (code == PMSG_QUERY_CAPS) return "PMSG_QUERY_CAPS";
    if (code == PMSG_QUERY_STATUS) return "PMSG_QUERY_STATUS";
    if (code == NOTIFY_MESSAGE) return "NOTIFY_MESSAGE";
    return nullptr;
}

}  // namespace trace
