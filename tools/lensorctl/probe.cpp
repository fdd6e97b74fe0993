#include "lensorctl/probe.h"

#include <cstdlib>
#include <cstring>

#include "QvLensor.h"
#include "internal/tool_support.h"
#include "lensorctl/certify.h"
#include "lensorctl/edge_block.h"
#include "lensorctl/pe_image.h"

namespace {

// ---- The child ----

HANDLE g_out = INVALID_HANDLE_VALUE;
std::string g_token;

}  // namespace

// Written straight to the handle, so that every line is out before a fault
// or a hang that may follow it.
void ProbeFact(std::initializer_list<std::string> fields) {
    // The first field must not be empty, since a tab is added only once the line has text. Until
    // RunProbeChild has set g_out the write fails and the fact is lost without notice.
    std::string line;
    for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
    line += "\n";
    DWORD written = 0;
    WriteFile(g_out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

void ProbeDone() { ProbeFact({"done", g_token}); }

void CapturedOutput::Append(const char* data, DWORD size, size_t keep) {
    bytes += size;
    if (text.size() < keep) text.append(data, size < keep - text.size() ? size : keep - text.size());
}

namespace {

void Fact(std::initializer_list<std::string> fields) { ProbeFact(fields); }

std::string Hex(DWORD value) {
    char text[16];
    wsprintfA(text, "0x%08lX", value);
    return text;
}

LONG WINAPI OnUnhandled(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (EdgeBlock::ClaimOverrun(record)) return EXCEPTION_CONTINUE_EXECUTION;
    Fact({"fault", Hex(record->ExceptionCode), Hex(reinterpret_cast<DWORD>(record->ExceptionAddress))});
    return EXCEPTION_EXECUTE_HANDLER;  // the process ends with the exception code
}

// Why a DLL did not load, from the DLLs and functions it imports: the first
// that cannot be found, following found-but-failing ones a few levels down.
void ExplainLoadFailure(const std::string& path, const std::string& name, int depth) {
    // Depth 0 is the DLL itself and depth 4 the last one examined, which also ends the descent
    // when DLLs import each other. An image that cannot be read adds no fact.
    PeImage image;
    std::string error;
    if (depth > 4 || !ReadPeImage(path, &image, &error)) return;
    for (const PeImport& import : image.imports) {
        HMODULE dependency = LoadLibraryA(import.dll.c_str());
        if (!dependency) {
            // The code is taken at once, because SearchPathA may replace the last error.
            DWORD code = GetLastError();
            char found[MAX_PATH];
            char* file = nullptr;
            if (SearchPathA(nullptr, import.dll.c_str(), nullptr, MAX_PATH, found, &file) == 0) {
                Fact({"missing", name, import.dll});
            } else {
                // The file exists, so the cause lies in its own imports. If a.dll needs b.dll and
                // b.dll needs an absent c.dll, the facts are "unloadable a.dll 126 b.dll" and then
                // "missing b.dll c.dll".
                Fact({"unloadable", name, std::to_string(code), import.dll});
                ExplainLoadFailure(found, import.dll, depth + 1);
            }
            return;
        }
        // Functions can be checked only in a dependency that loaded; the first one not exported
        // ends the search.
        for (const std::string& function : import.functions)
            if (!GetProcAddress(dependency, function.c_str())) {
                Fact({"missing-function", import.dll, function});
                return;
            }
    }
}

// Loads the DLL as the manager does; null when it does not load.
HMODULE LoadForReal(const std::string& path) {
    Fact({"stage", "load"});
    HMODULE module = LoadNamedModule(path.c_str());
    if (!module) {
        // Saved before any fact is written, since WriteFile may change the last error.
        DWORD code = GetLastError();
        Fact({"load", "error", std::to_string(code)});
        ExplainLoadFailure(path, path, 0);
        return nullptr;
    }
    Fact({"load", "ok"});
    return module;
}

// A missing export is a fact, not a failure: the caller goes on to unload, and the child still
// exits with 0.
FARPROC LookUp(HMODULE module, const char* name) {
    Fact({"stage", "export"});
    FARPROC entry = GetProcAddress(module, name);
    Fact({"export", entry ? "ok" : "none"});
    return entry;
}

void Unload(HMODULE module) {
    Fact({"stage", "unload"});
    FreeLibrary(module);
    ProbeDone();
}

// Reads the facts pipe's handle and the run's token from the standard input,
// before anything foreign is loaded, and keeps the handle from the processes
// that a module may start. The standard input is closed: nothing is left in
// the process that says where the facts go.
bool TakeFactsPipe() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    std::string line;
    char c = 0;
    DWORD read = 0;
    while (line.size() < 64 && ReadFile(input, &c, 1, &read, nullptr) && read == 1 && c != '\n') line += c;
    CloseHandle(input);
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
    const size_t space = line.find(' ');
    if (space == std::string::npos) return false;
    HANDLE inherited = reinterpret_cast<HANDLE>(std::strtoul(line.substr(0, space).c_str(), nullptr, 10));
    g_token = line.substr(space + 1);
    return DuplicateHandle(GetCurrentProcess(), inherited, GetCurrentProcess(), &g_out, 0, FALSE,
                           DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE) != FALSE;
}

int ProbeModuleChild(const std::string& path, const std::string& entryPoint) {
    HMODULE module = LoadForReal(path);
    if (!module) return 1;
    LookUp(module, entryPoint.c_str());
    Unload(module);
    return 0;
}

int ProbePlugInChild(const std::string& path, const std::string& device) {
    HMODULE module = LoadForReal(path);
    if (!module) return 1;
    auto entry = reinterpret_cast<PlugInEntryPoint>(reinterpret_cast<void*>(LookUp(module, QVLENSOR_PLUGIN_ENTRY_NAME)));
    if (entry) {
        Fact({"stage", "caps"});
        EdgeBlock capsBlock(sizeof(PlugInCapsBlock), "caps block");
        auto& caps = *reinterpret_cast<PlugInCapsBlock*>(capsBlock.get());
        DWORD result = entry(PMSG_QUERY_CAPS, &caps);
        if (capsBlock.overran()) Fact({"overrun", "PMSG_QUERY_CAPS", capsBlock.OverrunText()});
        Fact({"caps", std::to_string(result), std::to_string(caps.fields[PLUGIN_STATUS_SUPPORT_FIELD])});
        if (result == 0 && caps.fields[PLUGIN_STATUS_SUPPORT_FIELD] != 0) {
            Fact({"stage", "status"});
            EdgeBlock recordBlock(sizeof(DeviceStatusRecord), "status record");
            auto& record = *reinterpret_cast<DeviceStatusRecord*>(recordBlock.get());
            std::memcpy(record.deviceName, device.c_str(), device.size() < 255 ? device.size() : 255);
            result = entry(PMSG_QUERY_STATUS, &record);
            if (recordBlock.overran()) Fact({"overrun", "PMSG_QUERY_STATUS", recordBlock.OverrunText()});
            Fact({"status", std::to_string(result), std::to_string(record.status)});
        }
    }
    Unload(module);
    return 0;
}

// ---- The parent ----

// One argument quoted so that the child's runtime reads it back unchanged.
std::string Quote(const std::string& argument) {
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, '\\');
    return quoted + "\"";
}

// "load\tok\nexport\tnone\n" becomes {load, ok} and {export, none}. A last line without its
// newline is kept too, and every line gives at least one field.
std::vector<std::vector<std::string>> SplitFacts(const std::string& output) {
    std::vector<std::vector<std::string>> facts;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::vector<std::string> fields;
        std::string line = output.substr(start, end - start);
        for (size_t field = 0;;) {
            size_t tab = line.find('\t', field);
            fields.push_back(line.substr(field, tab == std::string::npos ? std::string::npos : tab - field));
            if (tab == std::string::npos) break;
            field = tab + 1;
        }
        facts.push_back(fields);
        start = end + 1;
    }
    return facts;
}

// One end of an anonymous pipe for the parent, the other for the child: the
// child's end alone is inheritable (duplicated so, which every Windows can).
struct ChildPipe {
    KernelHandle parent, child;

    bool Create(bool childWrites) {
        HANDLE read = nullptr, write = nullptr;
        if (!CreatePipe(&read, &write, nullptr, 0)) return false;
        KernelHandle readEnd(read), writeEnd(write);
        HANDLE inheritable = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), childWrites ? write : read, GetCurrentProcess(), &inheritable, 0, TRUE,
                             DUPLICATE_SAME_ACCESS))
            return false;
        child.reset(inheritable);
        parent = childWrites ? std::move(readEnd) : std::move(writeEnd);
        return true;
    }
};

// Moves what the pipe holds now into `sink`; true when it held anything.
bool Drain(HANDLE pipe, CapturedOutput* sink, size_t keep) {
    bool any = false;
    char buffer[4096];
    DWORD available = 0, read = 0;
    while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
           ReadFile(pipe, buffer, available < sizeof(buffer) ? available : sizeof(buffer), &read, nullptr) && read > 0) {
        sink->Append(buffer, read, keep);
        any = true;
    }
    return any;
}

// A token no module can know in advance: the counter, the time, this process
// and the run, mixed.
std::string RunToken() {
    static LONG runs = 0;
    LARGE_INTEGER counter = {};
    QueryPerformanceCounter(&counter);
    const DWORD low = counter.LowPart ^ (GetCurrentProcessId() << 16) ^ static_cast<DWORD>(InterlockedIncrement(&runs));
    const DWORD high = static_cast<DWORD>(counter.HighPart) ^ (GetTickCount() * 2654435761u) ^ reinterpret_cast<DWORD>(&counter);
    char text[24];
    wsprintfA(text, "%08lX%08lX", low, high);
    return text;
}

}  // namespace

ProbeOutcome RunProbe(const std::vector<std::string>& args, DWORD timeoutMs) {
    ProbeOutcome outcome;
    char self[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        outcome.startError = GetLastError();
        return outcome;
    }
    std::string command = Quote(self) + " --probe";
    for (const std::string& arg : args) command += " " + Quote(arg);

    ChildPipe facts, output, errors, input;
    if (!facts.Create(true) || !output.Create(true) || !errors.Create(true) || !input.Create(false)) {
        outcome.startError = GetLastError();
        return outcome;
    }
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output.child.get();
    startup.hStdError = errors.child.get();
    startup.hStdInput = input.child.get();
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        outcome.startError = GetLastError();
        return outcome;
    }
    KernelHandle child(process.hProcess), thread(process.hThread);
    // The facts pipe's handle as the child has it (an inherited handle keeps
    // its value) and the token of its last fact, on its standard input.
    const std::string token = RunToken();
    const std::string intro = std::to_string(reinterpret_cast<DWORD>(facts.child.get())) + " " + token + "\n";
    DWORD written = 0;
    WriteFile(input.parent.get(), intro.data(), static_cast<DWORD>(intro.size()), &written, nullptr);
    input.parent.reset();
    facts.child.reset();
    output.child.reset();
    errors.child.reset();
    input.child.reset();

    // Read while the child runs, so that it never waits on a full pipe.
    CapturedOutput factText;
    const size_t kFactsKept = 8 * 1024 * 1024;
    const DWORD start = GetTickCount();
    for (;;) {
        bool any = Drain(facts.parent.get(), &factText, kFactsKept);
        any = Drain(output.parent.get(), &outcome.output, CapturedOutput::kKept) || any;
        any = Drain(errors.parent.get(), &outcome.errors, CapturedOutput::kKept) || any;
        if (WaitForSingleObject(child.get(), any ? 0 : 10) == WAIT_OBJECT_0) break;
        if (GetTickCount() - start >= timeoutMs) {
            TerminateProcess(child.get(), 1);
            WaitForSingleObject(child.get(), 5000);
            outcome.end = ProbeOutcome::End::kHung;
            break;
        }
    }
    // What it wrote last; a process it started may hold the pipes open, so
    // only what is there now.
    Drain(facts.parent.get(), &factText, kFactsKept);
    Drain(output.parent.get(), &outcome.output, CapturedOutput::kKept);
    Drain(errors.parent.get(), &outcome.errors, CapturedOutput::kKept);
    GetExitCodeProcess(child.get(), &outcome.exitCode);
    outcome.facts = SplitFacts(factText.text);
    for (const auto& fact : outcome.facts) {
        if (fact.size() == 2 && fact[0] == "stage") outcome.stage = fact[1];
        if (fact.size() == 2 && fact[0] == "done" && fact[1] == token) outcome.done = true;
    }
    if (outcome.end != ProbeOutcome::End::kHung)
        outcome.end = outcome.Find("fault") || outcome.exitCode >= 0xC0000000 ? ProbeOutcome::End::kFaulted
                                                                            : ProbeOutcome::End::kFinished;
    return outcome;
}

// The result points into `facts`, so it must not outlive the outcome. It is the whole fact with
// the name at index 0: in "load error 126" the code is at index 2.
const std::vector<std::string>* ProbeOutcome::Find(const std::string& name) const {
    for (const auto& fact : facts)
        if (!fact.empty() && fact[0] == name) return &fact;
    return nullptr;
}

ProbeOutcome ProbeModule(const std::string& path, const std::string& entryPoint, DWORD timeoutMs) {
    // RunProbeChild accepts this command only with exactly three arguments, so both places must
    // change together.
    return RunProbe({"module", path, entryPoint}, timeoutMs);
}

ProbeOutcome ProbePlugIn(const std::string& path, const std::string& device, DWORD timeoutMs) {
    return RunProbe({"plugin", path, device}, timeoutMs);
}

int RunProbeChild(const std::vector<std::string>& args) {
    // No dialog about a missing DLL or a crash: the parent reports them.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(OnUnhandled);
    if (!TakeFactsPipe()) return 2;
    if (args.size() == 3 && args[0] == "module") return ProbeModuleChild(args[1], args[2]);
    if (args.size() == 3 && args[0] == "plugin") return ProbePlugInChild(args[1], args[2]);
    if (!args.empty() && args[0] == "certify") return RunCertifyChild(args);
    return 2;
}

// Takes the code of a fault fact or an exit code alike, since OnUnhandled lets the process end
// with the exception code.
std::string ExceptionName(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION: return "privileged instruction";
    case EXCEPTION_BREAKPOINT: return "breakpoint";
    case EXCEPTION_NONCONTINUABLE_EXCEPTION: return "non-continuable exception";
    case 0xE06D7363: return "a C++ exception of Microsoft's compiler";
    default: return std::string();
    }
}
