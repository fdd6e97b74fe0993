#include "lensorctl/probe.h"

#include <cstring>

#include "QvLensor.h"
#include "lensorctl/certify.h"
#include "lensorctl/pe_image.h"
#include "manager/module_loading.h"
#include "manager/owners.h"

namespace {

// ---- The child ----

HANDLE g_out = INVALID_HANDLE_VALUE;

}  // namespace

// Written straight to the handle, so that every line is out before a fault
// or a hang that may follow it.
void ProbeFact(std::initializer_list<std::string> fields) {
    std::string line;
    for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
    line += "\n";
    DWORD written = 0;
    WriteFile(g_out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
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
    Fact({"fault", Hex(record->ExceptionCode), Hex(reinterpret_cast<DWORD>(record->ExceptionAddress))});
    return EXCEPTION_EXECUTE_HANDLER;  // the process ends with the exception code
}

// Why a DLL did not load, from the DLLs and functions it imports: the first
// that cannot be found, following found-but-failing ones a few levels down.
void ExplainLoadFailure(const std::string& path, const std::string& name, int depth) {
    PeImage image;
    std::string error;
    if (depth > 4 || !ReadPeImage(path, &image, &error)) return;
    for (const PeImport& import : image.imports) {
        HMODULE dependency = LoadLibraryA(import.dll.c_str());
        if (!dependency) {
            DWORD code = GetLastError();
            char found[MAX_PATH];
            char* file = nullptr;
            if (SearchPathA(nullptr, import.dll.c_str(), nullptr, MAX_PATH, found, &file) == 0) {
                Fact({"missing", name, import.dll});
            } else {
                Fact({"unloadable", name, std::to_string(code), import.dll});
                ExplainLoadFailure(found, import.dll, depth + 1);
            }
            return;
        }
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
        DWORD code = GetLastError();
        Fact({"load", "error", std::to_string(code)});
        ExplainLoadFailure(path, path, 0);
        return nullptr;
    }
    Fact({"load", "ok"});
    return module;
}

FARPROC LookUp(HMODULE module, const char* name) {
    Fact({"stage", "export"});
    FARPROC entry = GetProcAddress(module, name);
    Fact({"export", entry ? "ok" : "none"});
    return entry;
}

void Unload(HMODULE module) {
    Fact({"stage", "unload"});
    FreeLibrary(module);
    Fact({"done"});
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
        PlugInCapsBlock caps = {};
        DWORD result = entry(PMSG_QUERY_CAPS, &caps);
        Fact({"caps", std::to_string(result), std::to_string(caps.fields[PLUGIN_STATUS_SUPPORT_FIELD])});
        if (result == 0 && caps.fields[PLUGIN_STATUS_SUPPORT_FIELD] != 0) {
            Fact({"stage", "status"});
            DeviceStatusRecord record = {};
            std::memcpy(record.deviceName, device.c_str(), device.size() < 255 ? device.size() : 255);
            result = entry(PMSG_QUERY_STATUS, &record);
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

// How often a running child's output is read.
constexpr DWORD kReadEveryMs = 10;

// Appends what the pipe holds now, without waiting for more.
void ReadAvailable(HANDLE reader, std::string* output) {
    char buffer[4096];
    DWORD read = 0;
    DWORD available = 0;
    while (PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
           ReadFile(reader, buffer, sizeof(buffer), &read, nullptr) && read > 0)
        output->append(buffer, read);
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

    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        outcome.startError = GetLastError();
        return outcome;
    }
    KernelHandle reader(readEnd), writer(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        outcome.startError = GetLastError();
        return outcome;
    }
    KernelHandle child(process.hProcess), thread(process.hThread);
    writer.reset();

    // The child's lines are read while it runs: a check that fails on many
    // threads at once writes more than the pipe holds, and its writes would
    // wait for a reader until the child is ended as hung.
    std::string output;
    const DWORD start = GetTickCount();
    DWORD waited = WAIT_TIMEOUT;
    for (;;) {
        ReadAvailable(reader.get(), &output);
        const DWORD elapsed = GetTickCount() - start;
        if (waited != WAIT_TIMEOUT || elapsed >= timeoutMs) break;
        waited = WaitForSingleObject(child.get(), timeoutMs - elapsed < kReadEveryMs ? timeoutMs - elapsed : kReadEveryMs);
    }
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(child.get(), 1);
        WaitForSingleObject(child.get(), 5000);
        ReadAvailable(reader.get(), &output);
        outcome.end = ProbeOutcome::End::kHung;
    }
    GetExitCodeProcess(child.get(), &outcome.exitCode);
    outcome.facts = SplitFacts(output);
    for (const auto& fact : outcome.facts)
        if (fact.size() == 2 && fact[0] == "stage") outcome.stage = fact[1];
    if (outcome.end != ProbeOutcome::End::kHung)
        outcome.end = outcome.Find("fault") || outcome.exitCode >= 0xC0000000 ? ProbeOutcome::End::kFaulted
                                                                            : ProbeOutcome::End::kFinished;
    return outcome;
}

const std::vector<std::string>* ProbeOutcome::Find(const std::string& name) const {
    for (const auto& fact : facts)
        if (!fact.empty() && fact[0] == name) return &fact;
    return nullptr;
}

ProbeOutcome ProbeModule(const std::string& path, const std::string& entryPoint, DWORD timeoutMs) {
    return RunProbe({"module", path, entryPoint}, timeoutMs);
}

ProbeOutcome ProbePlugIn(const std::string& path, const std::string& device, DWORD timeoutMs) {
    return RunProbe({"plugin", path, device}, timeoutMs);
}

int RunProbeChild(const std::vector<std::string>& args) {
    // No dialog about a missing DLL or a crash: the parent reports them.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(OnUnhandled);
    g_out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (args.size() == 3 && args[0] == "module") return ProbeModuleChild(args[1], args[2]);
    if (args.size() == 3 && args[0] == "plugin") return ProbePlugInChild(args[1], args[2]);
    if (!args.empty() && args[0] == "certify") return RunCertifyChild(args);
    return 2;
}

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
