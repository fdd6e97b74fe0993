// The checks of certify as the child process runs them: each one drives the
// module or plug-in through the real manager, or calls its entry point
// directly where the manager would hide what it did (the stack after the
// call, what it read, a fault the manager caught), and writes what it saw.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <cstring>

#include "QvLensor.h"
#include "common/result_names.h"
#include "internal/tool_support.h"
#include "lensorctl/certify.h"
#include "lensorctl/edge_block.h"
#include "lensorctl/probe.h"

// Calls `function` with `count` 32-bit arguments pushed from the last to the
// first, and stores how far the stack pointer moved: 0 for a stdcall
// function, -4 per argument for one that leaves them (cdecl). The stack
// pointer is saved in memory, so that a function that leaves the stack or
// the frame register wrong cannot derail the return.
extern "C" DWORD __cdecl CertifyCallMeasured(void* function, DWORD count, const DWORD* arguments, LONG* moved);
extern "C" {
// There is one such word for the process, so CertifyCallMeasured must not run on two threads at
// once or inside itself; Stdcall calls it once per child.
DWORD g_certifySavedStack = 0;
}
// Pushes arguments[count - 1] down to arguments[0], calls, and subtracts the saved stack pointer
// from the one it finds: three arguments left behind by a cdecl function give -12. Then esp is
// restored from memory and ebp worked out from it, 12 bytes up past the three registers pushed, so
// neither is taken from what the function left. Nothing after the call touches eax, which carries
// the function's result back.
asm(".text\n"
    ".globl _CertifyCallMeasured\n"
    "_CertifyCallMeasured:\n"
    "  pushl %ebp\n  movl %esp, %ebp\n  pushl %ebx\n  pushl %esi\n  pushl %edi\n"
    "  movl %esp, _g_certifySavedStack\n"
    "  movl 12(%ebp), %ecx\n  movl 16(%ebp), %edx\n"
    "1: testl %ecx, %ecx\n  jz 2f\n  decl %ecx\n  pushl (%edx,%ecx,4)\n  jmp 1b\n"
    "2: call *8(%ebp)\n"
    "  movl %esp, %ecx\n  subl _g_certifySavedStack, %ecx\n"
    "  movl _g_certifySavedStack, %esp\n  leal 12(%esp), %ebp\n"
    "  movl 20(%ebp), %edx\n  movl %ecx, (%edx)\n"
    "  popl %edi\n  popl %esi\n  popl %ebx\n  popl %ebp\n  ret\n");

namespace {

// Put at the context offset before an open command. If it is still there after RES_OK, the module
// stored nothing; SendOpen makes that test.
constexpr DWORD kContextSentinel = 0xC0DEFACE;
// Codes no module of any protocol is likely to know.
constexpr DWORD kUnknownMessages[] = {0x7FFFFF01, 0x1, 0xFFFFFFFF, 0x10E, 0x5A5A5A5A};

std::string Hex(DWORD value) {
    char text[16];
    wsprintfA(text, "0x%lX", value);
    return text;
}

// A kernel32 function that older Windows lacks, or null.
template <class T>
T Function(const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

void Value(const std::string& key, const std::string& value) { ProbeFact({"value", key, value}); }
// Writes a reason and goes on: it does not end the check, so a caller that cannot continue returns
// by itself, and one check can report several reasons. For the parent a single reason is enough to
// count the check as failed.
void Fail(const std::string& reason) { ProbeFact({"fail", reason}); }
// Tells the parent what comes next, so it is written before the call that may hang or fault; the
// parent's reason then says what the child was doing.
void Stage(const char* stage) { ProbeFact({"stage", stage}); }

std::string ResultText(DWORD result) {
    char scratch[16];
    return ResultName(result, scratch);
}

std::string Where(DWORD address) { return AddressInModule(address); }

// The module still has to be loaded, since its size is read from its headers in memory.
// Subtracting the base before comparing avoids an overflow of base plus size for an image at the
// top of the address space.
bool InImage(HMODULE module, DWORD address) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(reinterpret_cast<const BYTE*>(module) + dos->e_lfanew);
    const DWORD base = reinterpret_cast<DWORD>(module);
    return address >= base && address - base < nt->OptionalHeader.SizeOfImage;
}

// ---- Exceptions the manager catches, and reads of the device name ----

// The last fault or error exception raised on a thread while it watches:
// the manager's guard turns it into RES_MODULE_EXCEPTION, this tells which
// and where. Each thread has its own, reached through a TLS slot.
struct FaultRecord {
    DWORD code = 0, address = 0;
};

DWORD g_faultSlot = TLS_OUT_OF_INDEXES;

// Records, while it lives, the faults raised on the thread that made it.
class ThreadFaults {
public:
    ThreadFaults() : outer_(g_faultSlot != TLS_OUT_OF_INDEXES ? TlsGetValue(g_faultSlot) : nullptr) {
        if (g_faultSlot != TLS_OUT_OF_INDEXES) TlsSetValue(g_faultSlot, &record_);
    }
    ~ThreadFaults() {
        if (g_faultSlot != TLS_OUT_OF_INDEXES) TlsSetValue(g_faultSlot, outer_);
    }
    ThreadFaults(const ThreadFaults&) = delete;
    ThreadFaults& operator=(const ThreadFaults&) = delete;
    const FaultRecord& record() const { return record_; }

private:
    FaultRecord record_;
    void* outer_;
};

struct Watch {
    // The pages armed to see reads of the device name, and the reads seen.
    BYTE* armed = nullptr;
    DWORD armedSize = 0;
    BYTE* nameStart = nullptr;
    DWORD nameSize = 0;
    volatile LONG nameReads = 0;
    // Guard hits on the armed pages, reads and writes alike. The failure text gives this number to
    // tell a module that never came near the name from one that touched only its surroundings.
    volatile LONG accesses = 0;
    volatile DWORD firstAccess = 0xFFFFFFFF;
} g_watch;

LONG WINAPI OnException(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (EdgeBlock::ClaimOverrun(record)) return EXCEPTION_CONTINUE_EXECUTION;
    if (record->ExceptionCode == STATUS_GUARD_PAGE_VIOLATION && g_watch.armed) {
        BYTE* at = reinterpret_cast<BYTE*>(record->ExceptionInformation[1]);
        if (at >= g_watch.armed && at < g_watch.armed + g_watch.armedSize) {
            InterlockedIncrement(&g_watch.accesses);
            if (g_watch.firstAccess == 0xFFFFFFFF) g_watch.firstAccess = static_cast<DWORD>(at - g_watch.nameStart);
            if (record->ExceptionInformation[0] == 0 && at >= g_watch.nameStart && at < g_watch.nameStart + g_watch.nameSize)
                InterlockedIncrement(&g_watch.nameReads);
            // One instruction with the page open, then the guard again.
            pointers->ContextRecord->EFlags |= 0x100;
            return EXCEPTION_CONTINUE_EXECUTION;
        }
    }
    if (record->ExceptionCode == EXCEPTION_SINGLE_STEP && g_watch.armed) {
        DWORD old = 0;
        VirtualProtect(g_watch.armed, g_watch.armedSize, PAGE_READWRITE | PAGE_GUARD, &old);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    auto* faults = g_faultSlot != TLS_OUT_OF_INDEXES ? static_cast<FaultRecord*>(TlsGetValue(g_faultSlot)) : nullptr;
    if (record->ExceptionCode >= 0xC0000000 && faults) {
        faults->address = reinterpret_cast<DWORD>(record->ExceptionAddress);
        faults->code = record->ExceptionCode;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

void WatchExceptions() {
    g_faultSlot = TlsAlloc();
    // Windows XP and later: before, a caught fault is named without its code.
    using Add = PVOID(WINAPI*)(ULONG, PVECTORED_EXCEPTION_HANDLER);
    auto add = Function<Add>("AddVectoredExceptionHandler");
    if (add) add(1, OnException);
}

std::string CaughtText(const FaultRecord& fault) {
    if (!fault.code) return "an exception the certifier did not see";
    std::string name = ExceptionName(fault.code);
    return "exception " + Hex(fault.code) + (name.empty() ? "" : " (" + name + ")") + " at " + Where(fault.address);
}

// ---- The manager ----

class Manager {
public:
    // Opens the manager for the length of a check. A failure is reported here, so a check that
    // finds the object false simply returns. Declared before a Handle, it is destroyed after it,
    // so the interface is closed before MSG_CLOSE is sent.
    Manager() : result_(QvLensorEntryPoint(nullptr, MSG_OPEN, nullptr)) {
        if (result_ != RES_OK) Fail("the manager does not open: MSG_OPEN answered " + ResultText(result_));
    }
    ~Manager() {
        if (result_ == RES_OK) QvLensorEntryPoint(nullptr, MSG_CLOSE, nullptr);
    }
    explicit operator bool() const { return result_ == RES_OK; }

private:
    DWORD result_;
};

// One interface message through the manager; an exception it caught is a
// failure of `what`, named with its code and where it was raised.
DWORD Send(void* handle, DWORD message, void* block, const std::string& what) {
    ThreadFaults faults;
    DWORD result = QvLensorEntryPoint(handle, message, block);
    if (result == RES_MODULE_EXCEPTION) Fail(what + ": " + CaughtText(faults.record()) + " escaped the entry point (RES_MODULE_EXCEPTION)");
    return result;
}

// A block handed to the module or plug-in: a failure of `what` when it went past its end.
void CheckEdge(const EdgeBlock& block, const std::string& what) {
    if (block.overran()) Fail(what + " " + block.OverrunText());
}

// An interface handle that closes itself. A failed MSG_OPEN_INTERFACE is reported and leaves it
// null, which the checks test before they send. Copying is forbidden, since two owners would close
// one handle twice.
class Handle {
public:
    explicit Handle(const CertifySubject& subject) {
        OpenInterfaceBlock block = {};
        lstrcpynA(block.interfaceName, subject.iface.c_str(), sizeof(block.interfaceName));
        lstrcpynA(block.deviceName, subject.device.c_str(), sizeof(block.deviceName));
        DWORD result = QvLensorEntryPoint(nullptr, MSG_OPEN_INTERFACE, &block);
        if (result != RES_OK) Fail("MSG_OPEN_INTERFACE answered " + ResultText(result));
        handle_ = result == RES_OK ? block.handle : nullptr;
    }
    ~Handle() { Close(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void* get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    DWORD Close() {
        DWORD result = handle_ ? QvLensorEntryPoint(handle_, MSG_CLOSE_INTERFACE, nullptr) : RES_OK;
        handle_ = nullptr;
        return result;
    }

private:
    void* handle_ = nullptr;
};

// ---- Blocks ----

std::vector<BYTE> FromHex(const std::string& hex) {
    std::vector<BYTE> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<BYTE>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

// An open command's block, ending at a page edge: the given bytes, the
// sentinel at the context offset.
class OpenBlock {
public:
    OpenBlock(const CertifySubject& s, const std::string& hex) : block_(s.OpenBlockLength(), "open-command block"), s_(s) {
        std::vector<BYTE> bytes = FromHex(hex);
        std::memcpy(block_.get(), bytes.data(), bytes.size() < block_.size() ? bytes.size() : block_.size());
        std::memcpy(block_.get() + s.contextOffset, &kContextSentinel, 4);
    }
    BYTE* get() const { return block_.get(); }
    const EdgeBlock& edge() const { return block_; }
    DWORD Context() const {
        DWORD context = 0;
        std::memcpy(&context, block_.get() + s_.contextOffset, 4);
        return context;
    }

private:
    EdgeBlock block_;
    const CertifySubject& s_;
};

// The open command through the manager; on RES_OK the context it stored
// (a failure when it stored none).
DWORD SendOpen(const CertifySubject& s, void* handle, const std::string& blockHex, DWORD* context, const std::string& what) {
    OpenBlock block(s, blockHex);
    DWORD result = Send(handle, s.openCommand, block.get(), what);
    CheckEdge(block.edge(), what);
    *context = block.Context();
    if (result == RES_OK && *context == kContextSentinel)
        Fail(what + " answered RES_OK without storing a context at offset " + std::to_string(s.contextOffset) +
             " (the manager takes what lies there, " + Hex(kContextSentinel) + ", as the context)");
    return result;
}

// Every unknown message, with a null block and with a small zeroed one.
void SendUnknown(const CertifySubject& s, void* handle, const std::string& when) {
    for (DWORD message : kUnknownMessages) {
        if (message == s.openCommand) continue;
        ProbeFact({"stage", "message " + Hex(message) + " " + when});
        EdgeBlock small(16, "block");
        Send(handle, message, nullptr, "message " + Hex(message) + " with a null block " + when);
        Send(handle, message, small.get(), "message " + Hex(message) + " with a 16-byte block " + when);
        CheckEdge(small, "message " + Hex(message) + " " + when);
    }
}

// ---- Direct calls ----

struct Loaded {
    LoadedModule module;
    void* entry = nullptr;
};

// True means that the DLL is loaded and entry is set; otherwise the reason has been written. The
// entry lies in the DLL, so it may be called only while the caller's Loaded holds the module.
bool LoadDirect(const CertifySubject& s, Loaded* loaded) {
    Stage("load");
    loaded->module.reset(LoadNamedModule(s.path.c_str()));
    if (!loaded->module) {
        Fail("the DLL does not load (error " + std::to_string(GetLastError()) + ")");
        return false;
    }
    loaded->entry = reinterpret_cast<void*>(GetProcAddress(loaded->module.get(), s.entryPoint.c_str()));
    if (!loaded->entry) Fail("the DLL does not export " + s.entryPoint);
    return loaded->entry != nullptr;
}

// ---- What a process holds ----

// What the counts need of kernel32 beyond Windows 95 and NT 4 (the thread
// list is not on NT 4, handle flags not on Windows 9x), looked up so that
// lensorctl itself still starts there; a count that cannot be made is 0.
struct Kernel32 {
    using Snapshot = HANDLE(WINAPI*)(DWORD, DWORD);
    using Walk = BOOL(WINAPI*)(HANDLE, THREADENTRY32*);
    using WalkProcesses = BOOL(WINAPI*)(HANDLE, PROCESSENTRY32*);
    using Flags = BOOL(WINAPI*)(HANDLE, DWORD*);
    Snapshot snapshot;
    Walk firstThread, nextThread;
    WalkProcesses firstProcess, nextProcess;
    Flags handleFlags;
};

const Kernel32& Kernel() {
    static const Kernel32 kernel = {Function<Kernel32::Snapshot>("CreateToolhelp32Snapshot"), Function<Kernel32::Walk>("Thread32First"),
                                    Function<Kernel32::Walk>("Thread32Next"), Function<Kernel32::WalkProcesses>("Process32First"),
                                    Function<Kernel32::WalkProcesses>("Process32Next"), Function<Kernel32::Flags>("GetHandleInformation")};
    return kernel;
}

// ---- Processes the module started ----

struct StartedProcess {
    DWORD id;
    std::string file;
};

// The running processes this process started, the certifier's check
// starting none; false where the system lists no processes (Windows NT 4
// has no Tool Help).
bool StartedProcesses(std::vector<StartedProcess>* started) {
    const Kernel32& kernel = Kernel();
    started->clear();
    // Wine starts its desktop process (explorer.exe) as a child of the first
    // process of a session that needs a window; asking for the desktop here,
    // before the first count, keeps the system's own process out of the
    // module's. On Windows the desktop is always there.
    GetDesktopWindow();
    if (!kernel.snapshot || !kernel.firstProcess || !kernel.nextProcess) return false;
    HANDLE snapshot = kernel.snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    KernelHandle owner(snapshot);
    PROCESSENTRY32 process = {};
    process.dwSize = sizeof(process);
    for (BOOL more = kernel.firstProcess(snapshot, &process); more; more = kernel.nextProcess(snapshot, &process)) {
        if (process.th32ParentProcessID != GetCurrentProcessId() || process.th32ProcessID == GetCurrentProcessId()) continue;
        const char* file = std::strrchr(process.szExeFile, '\\');
        started->push_back({process.th32ProcessID, file ? file + 1 : process.szExeFile});
    }
    return true;
}

// Those beyond `before` still running `after` a step: a failure that names
// each one.
void CompareProcesses(bool listed, const std::vector<StartedProcess>& before, const std::string& after) {
    std::vector<StartedProcess> now;
    if (!listed || !StartedProcesses(&now)) {
        Value("processes", "not-counted");
        Value("note", "this Windows lists no processes (no Tool Help on Windows NT 4): processes the module started are not counted");
        return;
    }
    std::string names;
    DWORD left = 0;
    for (const StartedProcess& process : now) {
        bool earlier = false;
        for (const StartedProcess& old : before) earlier = earlier || old.id == process.id;
        if (earlier) continue;
        ++left;
        names += (names.empty() ? "" : ", ") + process.file + " (process " + std::to_string(process.id) + ")";
    }
    Value("processes", std::to_string(before.size()) + "->" + std::to_string(before.size() + left));
    if (left)
        Fail(std::to_string(left) + " process(es) the module started still running " + after + ": " + names +
             " (the certifier ends them)");
}

// Ends what the module started, so that no process of its outlives the check.
void EndStartedProcesses() {
    std::vector<StartedProcess> started;
    if (!StartedProcesses(&started)) return;
    for (const StartedProcess& process : started) {
        KernelHandle handle(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, process.id));
        if (!handle) continue;
        TerminateProcess(handle.get(), 1);
        WaitForSingleObject(handle.get(), 2000);
    }
}

struct Holdings {
    DWORD threads = 0, windows = 0, handles = 0;
};

BOOL CALLBACK CountWindow(HWND window, LPARAM counter) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == GetCurrentProcessId()) ++*reinterpret_cast<DWORD*>(counter);
    return TRUE;
}

DWORD CountThreads();

Holdings CountOnce() {
    Holdings now;
    // Kernel handles are small multiples of 4; asking each one's flags opens nothing.
    for (DWORD value = 4; Kernel().handleFlags && value < 0x4000; value += 4) {
        DWORD flags = 0;
        // The call fails for a value that is no open handle, so the successes are the count. The
        // loop tries 4, 8 and so on up to 0x3FFC, 4095 values.
        if (Kernel().handleFlags(reinterpret_cast<HANDLE>(value), &flags)) ++now.handles;
    }
    now.threads = CountThreads();
    EnumWindows(CountWindow, reinterpret_cast<LPARAM>(&now.windows));
    return now;
}

// The first count connects the process to its window station and desktop,
// which opens handles of its own; only later counts compare.
Holdings Count() {
    static const bool connected = (CountOnce(), true);
    (void)connected;
    return CountOnce();
}

DWORD CountThreads() {
    const Kernel32& kernel = Kernel();
    DWORD threads = 0;
    if (!kernel.snapshot || !kernel.firstThread || !kernel.nextThread) return 0;
    // The snapshot lists the threads of the whole system, hence the comparison of owners. It is a
    // kernel handle too, and one left open here would show in the handle counts.
    HANDLE snapshot = kernel.snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    KernelHandle owner(snapshot);
    THREADENTRY32 thread = {};
    thread.dwSize = sizeof(thread);
    for (BOOL more = kernel.firstThread(snapshot, &thread); more; more = kernel.nextThread(snapshot, &thread))
        if (thread.th32OwnerProcessID == GetCurrentProcessId()) ++threads;
    return threads;
}

// Gives a thread that is ending a second to be gone, then says what is left
// beyond `before`.
void CompareHoldings(const Holdings& before, const std::string& after) {
    const DWORD start = GetTickCount();
    while (CountThreads() > before.threads && GetTickCount() - start < 1000) Sleep(50);
    const Holdings now = Count();
    Value("threads", std::to_string(before.threads) + "->" + std::to_string(now.threads));
    Value("windows", std::to_string(before.windows) + "->" + std::to_string(now.windows));
    Value("handles", std::to_string(before.handles) + "->" + std::to_string(now.handles));
    if (now.threads > before.threads) Fail(std::to_string(now.threads - before.threads) + " thread(s) still running " + after);
    if (now.windows > before.windows) Fail(std::to_string(now.windows - before.windows) + " window(s) left " + after);
    if (now.handles > before.handles) Fail(std::to_string(now.handles - before.handles) + " kernel handle(s) left open " + after);
}

void CheckUnloaded(const CertifySubject& s, const std::string& after) {
    // GetModuleHandleA takes no reference, so asking does not keep the DLL loaded. The caller must
    // hold no Loaded of its own, or the answer would be yes because of it.
    bool loaded = GetModuleHandleA(s.path.c_str()) != nullptr;
    Value("loaded", loaded ? "yes" : "no");
    if (loaded) Fail("the DLL is still loaded " + after + ": it holds a reference to itself (a LoadLibrary without its FreeLibrary)");
}

// ---- Calls of the manager from DllMain ----

struct ManagerCall {
    volatile LONG count = 0;
    volatile DWORD message = 0;
    const char* stage = "";
} g_managerCalls;

DWORD WINAPI RecordEntryCall(void*, DWORD message, void*) {
    // The increment returns the new count, so 1 belongs to the first caller, and that one alone
    // writes the message. Redirect leads the manager's export here by a jump, with the caller's
    // arguments still on the stack; the parameters and WINAPI have to match, or the stack would be
    // wrong on return.
    if (InterlockedIncrement(&g_managerCalls.count) == 1) g_managerCalls.message = message;
    return RES_NOT_OPEN;
}

DWORD WINAPI RecordInstallCall(DWORD message, void*) {
    if (InterlockedIncrement(&g_managerCalls.count) == 1) g_managerCalls.message = message;
    return RES_NOT_OPEN;
}

// Makes an export of the loaded manager jump to `replacement`, which has the
// same arguments: only for this child, which does not use the manager again.
bool Redirect(const char* exportName, void* replacement) {
    BYTE* code = reinterpret_cast<BYTE*>(GetProcAddress(GetModuleHandleA("QvLensor.dll"), exportName));
    DWORD old = 0;
    if (!code || !VirtualProtect(code, 5, PAGE_EXECUTE_READWRITE, &old)) return false;
    // E9 is a jump of five bytes whose distance counts from the byte after it. From code at
    // 0x10001000 to 0x00402000 the distance is 0x00402000 - 0x10001005 = 0xF0400FFB, and adding it
    // wraps round to the target.
    code[0] = 0xE9;
    const DWORD relative = reinterpret_cast<DWORD>(replacement) - reinterpret_cast<DWORD>(code + 5);
    std::memcpy(code + 1, &relative, 4);
    VirtualProtect(code, 5, old, &old);
    FlushInstructionCache(GetCurrentProcess(), code, 5);
    return true;
}

// ---- Module checks ----

void ModuleExport(const CertifySubject& s) {
    Loaded loaded;
    if (!LoadDirect(s, &loaded)) return;
    Value("entry", Where(reinterpret_cast<DWORD>(loaded.entry)));
    Manager manager;
    if (!manager) return;
    Handle handle(s);
    Value("open-interface", handle ? "RES_OK" : "failed");
}

void Stdcall(const CertifySubject& s) {
    Loaded loaded;
    if (!LoadDirect(s, &loaded)) return;
    Stage("call");
    LONG moved = 0;
    DWORD result = 0;
    // A block that ends at a page edge: an overrun is the open-command or
    // the caps check's to name, and leaves this call and its stack alone.
    bool overran = false;
    if (s.kind == "module") {
        OpenBlock block(s, s.openBlock);
        lstrcpynA(reinterpret_cast<char*>(block.get() + s.nameOffset), s.device.c_str(), 256);
        const DWORD arguments[] = {0, s.openCommand, reinterpret_cast<DWORD>(block.get())};
        result = CertifyCallMeasured(loaded.entry, 3, arguments, &moved);
        overran = block.edge().overran();
    } else {
        EdgeBlock caps(sizeof(PlugInCapsBlock), "caps block");
        const DWORD arguments[] = {PMSG_QUERY_CAPS, reinterpret_cast<DWORD>(caps.get())};
        result = CertifyCallMeasured(loaded.entry, 2, arguments, &moved);
        overran = caps.overran();
    }
    if (overran) Value("note", std::string("it went past its block (the ") + (s.kind == "module" ? "open-command" : "caps") + " check says how)");
    Value("result", Hex(result));
    Value("stack-moved", std::to_string(moved));
    if (moved != 0)
        Fail("the stack pointer is " + std::to_string(moved < 0 ? -moved : moved) + " bytes " + (moved < 0 ? "lower" : "higher") +
             " after the call: the entry point does not remove its arguments as stdcall (WINAPI) does" +
             (moved < 0 ? " (it is cdecl, or declared with too few arguments)" : ""));
}

void OpenCommand(const CertifySubject& s) {
    // Called directly first, with the pages of the device name armed, to see it read.
    Loaded loaded;
    if (!LoadDirect(s, &loaded)) return;
    // Its own pages: the armed ones never hold the manager's or the stack's data.
    OpenBlock content(s, s.openBlock);
    BYTE* block = content.get();
    lstrcpynA(reinterpret_cast<char*>(block + s.nameOffset), s.device.c_str(), 256);
    BYTE* first = reinterpret_cast<BYTE*>(reinterpret_cast<DWORD>(block + s.nameOffset) & ~4095u);
    BYTE* last = reinterpret_cast<BYTE*>((reinterpret_cast<DWORD>(block + s.nameOffset + s.device.size()) + 4096) & ~4095u);
    g_watch.nameStart = block + s.nameOffset;
    g_watch.nameSize = static_cast<DWORD>(s.device.size() + 1);
    g_watch.armedSize = static_cast<DWORD>(last - first);
    g_watch.armed = first;
    DWORD old = 0;
    VirtualProtect(first, g_watch.armedSize, PAGE_READWRITE | PAGE_GUARD, &old);
    Stage("open command, called directly");
    const DWORD direct = reinterpret_cast<ModuleEntryPoint>(loaded.entry)(0, s.openCommand, block);
    VirtualProtect(first, g_watch.armedSize, PAGE_READWRITE, &old);
    g_watch.armed = nullptr;
    Value("direct-result", Hex(direct));
    CheckEdge(content.edge(), "the open command");
    if (direct != RES_OK) {
        // Whether it read the name says nothing of a block it refused: the
        // block is the certifier's guess at the protocol.
        ProbeFact({"refused", Hex(direct)});
        Fail("the module refused the open command's block: it answered " + Hex(direct));
        Fail("the certifier does not know your protocol: it sent a " + std::to_string(s.OpenBlockLength()) + "-byte block, the bytes " +
             s.openBlock.substr(0, 48) + (s.openBlock.size() > 48 ? "..." : "") +
             " from offset 0 (by default the block's length), the device name at " + std::to_string(s.nameOffset) + ", " +
             Hex(kContextSentinel) + " at the context offset " + std::to_string(s.contextOffset) + ", zeros elsewhere");
        Fail("give the bytes of a block your module accepts with --open-block HEX (two hexadecimal digits a byte, from offset 0; "
             "the certifier writes the device name and the context marker over them)");
        return;
    }
    Value("name-reads", std::to_string(g_watch.nameReads));
    if (g_watch.nameReads == 0)
        Fail("the open command never read the device name at offset " + std::to_string(s.nameOffset) + " of its block (" +
             std::to_string(g_watch.accesses) + " access(es) to the name's page, none a read of the name)");

    Stage("open command through the manager");
    Manager manager;
    if (!manager) return;
    Handle handle(s);
    if (!handle) return;
    DWORD context = 0;
    DWORD result = SendOpen(s, handle.get(), s.openBlock, &context, "the open command");
    Value("result", Hex(result));
    Value("context", Hex(context));
    if (result != RES_OK) {
        Fail("the open command with the block given answered " + Hex(result) + ", not RES_OK");
        return;
    }
    Stage("the next message");
    DWORD next = Send(handle.get(), kUnknownMessages[0], nullptr, "the message after the open command, with its context");
    Value("next-result", Hex(next));
}

void SecondOpen(const CertifySubject& s) {
    Manager manager;
    if (!manager) return;
    Handle handle(s);
    if (!handle) return;
    DWORD first = 0, second = 0;
    if (SendOpen(s, handle.get(), s.openBlock, &first, "the first open command") != RES_OK) {
        Fail("the first open command did not answer RES_OK");
        return;
    }
    Stage("second open command");
    // The second open may be refused without failing the check. If it answers RES_OK it must have
    // stored a context, which SendOpen tests, and the message after it must end without an
    // exception.
    DWORD result = SendOpen(s, handle.get(), s.openBlock, &second, "the second open command on the handle");
    Value("first-context", Hex(first));
    Value("result", Hex(result));
    if (result == RES_OK) Value("second-context", Hex(second));
    Send(handle.get(), kUnknownMessages[0], nullptr, "the message after the second open command");
}

void FailedOpen(const CertifySubject& s) {
    Manager manager;
    if (!manager) return;
    Handle handle(s);
    if (!handle) return;
    DWORD first = 0, refused = 0;
    if (SendOpen(s, handle.get(), s.openBlock, &first, "the first open command") != RES_OK) {
        Fail("the first open command did not answer RES_OK");
        return;
    }
    Stage("failing open command");
    DWORD result = SendOpen(s, handle.get(), s.failingBlock, &refused, "the open command with the failing block");
    Value("context", Hex(first));
    Value("failing-result", Hex(result));
    // The check is about a refused open, so a block that is accepted leaves that case untried.
    // This is told as a note and not as a failure.
    if (result == RES_OK) Value("note", "the module accepted the failing block; the earlier context was replaced");
    Stage("messages with the earlier context");
    Send(handle.get(), kUnknownMessages[0], nullptr, "the message after a failed open command, with the earlier context");
}

void UnknownMessage(const CertifySubject& s) {
    Manager manager;
    if (!manager) return;
    Handle handle(s);
    if (!handle) return;
    // Here the module has stored no context yet, so one that follows the context without testing
    // it for 0 faults in this round.
    SendUnknown(s, handle.get(), "before any open command (context 0)");
    DWORD context = 0;
    if (SendOpen(s, handle.get(), s.openBlock, &context, "the open command") != RES_OK) return;
    SendUnknown(s, handle.get(), "after the open command");
    Value("messages", std::to_string(sizeof(kUnknownMessages) / sizeof(kUnknownMessages[0])));
}

void SeveralHandles(const CertifySubject& s) {
    Manager manager;
    if (!manager) return;
    constexpr int kHandles = 3;
    Handle handles[kHandles] = {Handle(s), Handle(s), Handle(s)};
    DWORD contexts[kHandles] = {};
    std::string seen;
    for (int i = 0; i < kHandles; ++i) {
        if (!handles[i]) return;
        if (SendOpen(s, handles[i].get(), s.openBlock, &contexts[i], "the open command on handle " + std::to_string(i + 1)) != RES_OK) {
            Fail("the open command on handle " + std::to_string(i + 1) + " did not answer RES_OK");
            return;
        }
        seen += (i ? "," : "") + Hex(contexts[i]);
    }
    Value("contexts", seen);
    for (int i = 0; i < kHandles; ++i)
        for (int j = i + 1; j < kHandles; ++j)
            if (contexts[i] == contexts[j])
                Fail("handles " + std::to_string(i + 1) + " and " + std::to_string(j + 1) + " got the same context " + Hex(contexts[i]) +
                     ": every later message of one reaches the other's state");
    for (int i = 0; i < kHandles; ++i) Send(handles[i].get(), kUnknownMessages[0], nullptr, "a message on handle " + std::to_string(i + 1));
    // Index 1 is handle 2. A module that frees something common at the first close may show it in
    // the message sent to handle 1 next.
    handles[1].Close();
    Send(handles[0].get(), kUnknownMessages[0], nullptr, "a message on handle 1 after handle 2 was closed");
}

constexpr int kThreads = 8;
// 8 threads with 25 rounds make 200 openings and closings. WaitForMultipleObjects takes at most 64
// handles, which bounds kThreads.
constexpr int kRounds = 25;

struct ThreadWork {
    const CertifySubject* subject;
    void* shared;
    int number;  // 1 to kThreads
};

DWORD WINAPI Hammer(void* parameter) {
    const ThreadWork& work = *static_cast<ThreadWork*>(parameter);
    const CertifySubject& s = *work.subject;
    const std::string thread = "thread " + std::to_string(work.number) + " of " + std::to_string(kThreads) + " threads at once";
    for (int round = 0; round < kRounds; ++round) {
        Handle own(s);
        if (!own) return 1;
        DWORD context = 0;
        SendOpen(s, own.get(), s.openBlock, &context, "an open command on its own handle, on " + thread);
        Send(own.get(), kUnknownMessages[0], nullptr, "a message on its own handle, on " + thread);
        if (work.shared) Send(work.shared, kUnknownMessages[0], nullptr, "a message on the handle they all share, on " + thread);
    }
    return 0;
}

void Threads(const CertifySubject& s) {
    Manager manager;
    if (!manager) return;
    Handle shared(s);
    DWORD context = 0;
    if (!shared || SendOpen(s, shared.get(), s.openBlock, &context, "the open command") != RES_OK) return;
    ThreadWork work[kThreads];
    HANDLE threads[kThreads] = {};
    Stage("calls from several threads at once");
    for (int i = 0; i < kThreads; ++i) {
        work[i] = {&s, shared.get(), i + 1};
        threads[i] = CreateThread(nullptr, 0, Hammer, &work[i], 0, nullptr);
    }
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
    for (HANDLE thread : threads) CloseHandle(thread);
    Value("threads", std::to_string(kThreads));
    Value("rounds", std::to_string(kRounds));
}

// One opening of the interface with its open command and a message, closed.
void OpenUseClose(const CertifySubject& s) {
    Handle handle(s);
    if (!handle) return;
    DWORD context = 0;
    SendOpen(s, handle.get(), s.openBlock, &context, "the open command");
    Send(handle.get(), kUnknownMessages[0], nullptr, "a message after the open command");
    Stage("MSG_CLOSE_INTERFACE");
    DWORD closed = handle.Close();
    if (closed != RES_OK) Fail("MSG_CLOSE_INTERFACE answered " + ResultText(closed));
}

void CloseLeavesNothing(const CertifySubject& s) {
    Manager manager;
    if (!manager) return;
    if (GetModuleHandleA(s.path.c_str())) Value("note", "the DLL was loaded before the handle was opened");
    std::vector<StartedProcess> processes;
    const bool listed = StartedProcesses(&processes);
    // A first round, so that what the system sets up once per process (the
    // registry's cached keys) is there before counting.
    OpenUseClose(s);
    const Holdings before = Count();
    OpenUseClose(s);
    CheckUnloaded(s, "after MSG_CLOSE_INTERFACE");
    CompareHoldings(before, "after MSG_CLOSE_INTERFACE");
    CompareProcesses(listed, processes, "after MSG_CLOSE_INTERFACE");
}

// Loads and releases the DLL directly, with the manager's exports recording
// any call, and times both.
void DllMainChecks(const CertifySubject& s, bool timing) {
    // Without timing, both exports are led to the recorders before the DLL is loaded; with timing
    // the manager is left as it is, and the count stays 0.
    if (!timing && (!Redirect("QvLensorEntryPoint", reinterpret_cast<void*>(RecordEntryCall)) ||
                    !Redirect("QvLensorInstallEntryPoint", reinterpret_cast<void*>(RecordInstallCall)))) {
        Fail("the certifier cannot watch the manager's exports");
        return;
    }
    Stage("load");
    DWORD start = GetTickCount();
    HMODULE module = LoadNamedModule(s.path.c_str());
    const DWORD loadMs = GetTickCount() - start;
    if (!module) {
        Fail("the DLL does not load (error " + std::to_string(GetLastError()) + ")");
        return;
    }
    if (g_managerCalls.count)
        Fail("its DllMain called the manager while loading (first message " + Hex(g_managerCalls.message) +
             "): the loader lock is held there, and the manager may wait for a thread that needs it");
    // Splits the calls: a count above this one after FreeLibrary was made while unloading.
    const LONG atLoad = g_managerCalls.count;
    Stage("unload");
    start = GetTickCount();
    FreeLibrary(module);
    const DWORD unloadMs = GetTickCount() - start;
    if (g_managerCalls.count > atLoad)
        Fail("its DllMain called the manager while unloading (message " + Hex(g_managerCalls.message) + ")");
    if (timing) {
        // Two seconds or less pass. A DllMain that does not return at all never gets here; the
        // parent's bound ends it during the load or unload stage.
        constexpr DWORD kBoundMs = 2000;
        Value("load-ms", std::to_string(loadMs));
        Value("unload-ms", std::to_string(unloadMs));
        if (loadMs > kBoundMs) Fail("loading took " + std::to_string(loadMs) + " ms (bound " + std::to_string(kBoundMs) + " ms): its DllMain blocks");
        if (unloadMs > kBoundMs) Fail("unloading took " + std::to_string(unloadMs) + " ms (bound " + std::to_string(kBoundMs) + " ms): its DllMain blocks");
    } else {
        Value("manager-calls", std::to_string(g_managerCalls.count));
    }
}

// ---- Plug-in checks ----

DWORD CallPlugInDirect(const Loaded& loaded, DWORD message, void* block) {
    return reinterpret_cast<PlugInEntryPoint>(loaded.entry)(message, block);
}

void Caps(const CertifySubject& s) {
    Loaded loaded;
    if (!LoadDirect(s, &loaded)) return;
    Stage("caps");
    EdgeBlock caps(sizeof(PlugInCapsBlock), "caps block");
    DWORD result = CallPlugInDirect(loaded, PMSG_QUERY_CAPS, caps.get());
    CheckEdge(caps, "PMSG_QUERY_CAPS");
    const DWORD support = reinterpret_cast<PlugInCapsBlock*>(caps.get())->fields[PLUGIN_STATUS_SUPPORT_FIELD];
    Value("result", Hex(result));
    Value("status-support", Hex(support));
    if (result != 0) Fail("PMSG_QUERY_CAPS answered " + Hex(result) + ", not 0: the manager never asks it the status");
    else if (support == 0) Fail("PMSG_QUERY_CAPS left the status support field (field 2) 0: the manager never asks it the status");
}

// The device's name with the case of every letter turned: the single query
// passes the name as the application typed it.
std::string OtherSpelling(const std::string& name) {
    // "Demo Cam 2" becomes "dEMO cAM 2": ASCII letters change case and the rest stays, so the name
    // differs to strcmp but not to a comparison without regard to case.
    std::string other = name;
    for (char& c : other) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return other;
}

DWORD AskStatus(const Loaded& loaded, const std::string& name, DWORD* status) {
    EdgeBlock record(sizeof(DeviceStatusRecord), "status record");
    auto* block = reinterpret_cast<DeviceStatusRecord*>(record.get());
    lstrcpynA(block->deviceName, name.c_str(), sizeof(block->deviceName));
    DWORD result = CallPlugInDirect(loaded, PMSG_QUERY_STATUS, block);
    CheckEdge(record, "PMSG_QUERY_STATUS for \"" + name + "\"");
    *status = block->status;
    return result;
}

void Status(const CertifySubject& s) {
    Loaded loaded;
    if (!LoadDirect(s, &loaded)) return;
    const std::string other = OtherSpelling(s.device);
    Stage("status");
    DWORD status = 0, otherStatus = 0;
    DWORD result = AskStatus(loaded, s.device, &status);
    DWORD otherResult = AskStatus(loaded, other, &otherStatus);
    Value("result", Hex(result));
    Value("status", Hex(status));
    Value("other-spelling", "\"" + other + "\":" + Hex(otherResult) + "/" + Hex(otherStatus));
    if (result != 0) Fail("PMSG_QUERY_STATUS for \"" + s.device + "\" answered " + Hex(result) + ", not 0");
    if (otherResult != result || otherStatus != status)
        Fail("PMSG_QUERY_STATUS for \"" + other + "\" answered " + Hex(otherResult) + " with status " + Hex(otherStatus) +
             ", for \"" + s.device + "\" " + Hex(result) + " with status " + Hex(status) +
             ": device names match without regard to case, and MSG_GET_DEVICE_STATUS passes the name as the application gave it");

    EdgeBlock capsBlock(sizeof(PlugInCapsBlock), "caps block");
    const auto& caps = *reinterpret_cast<const PlugInCapsBlock*>(capsBlock.get());
    if (CallPlugInDirect(loaded, PMSG_QUERY_CAPS, capsBlock.get()) != 0 || caps.fields[PLUGIN_STATUS_SUPPORT_FIELD] == 0) {
        Value("manager", "never-asks");  // the caps check says why
        return;
    }
    Stage("status through the manager");
    Manager manager;
    if (!manager) return;
    ThreadFaults faults;
    DeviceStatusRecord single = {};
    lstrcpynA(single.deviceName, other.c_str(), sizeof(single.deviceName));
    DWORD singleResult = QvLensorEntryPoint(nullptr, MSG_GET_DEVICE_STATUS, &single);
    DWORD count = 0;
    QvLensorEntryPoint(nullptr, MSG_GET_STATUS_COUNT, &count);
    std::vector<BYTE> list(DEVICE_STATUS_LIST_BLOCK_SIZE(count + 1));
    auto* records = reinterpret_cast<DeviceStatusListBlock*>(list.data());
    records->count = count + 1;
    DWORD listResult = QvLensorEntryPoint(nullptr, MSG_ENUM_DEVICE_STATUS, records);
    std::string listed = "missing";
    for (DWORD i = 0; listResult == RES_OK && i < records->count; ++i)
        if (lstrcmpiA(records->records[i].deviceName, s.device.c_str()) == 0) listed = Hex(records->records[i].status);
    Value("get-device-status", ResultText(singleResult) + "/" + Hex(single.status));
    Value("enum-device-status", ResultText(listResult) + "/" + listed);
    // The list asks every registered device's plug-in: only a fault in this one counts.
    if (faults.record().code && InImage(loaded.module.get(), faults.record().address))
        Fail("a fault inside a status query, caught by the manager: " + CaughtText(faults.record()));
    if (result == 0 && singleResult == RES_OK && single.status != status)
        Fail("MSG_GET_DEVICE_STATUS reported " + Hex(single.status) + " where the plug-in answered " + Hex(status));
    if (result == 0 && listed != Hex(status))
        Fail("MSG_ENUM_DEVICE_STATUS listed " + listed + " where the plug-in answered " + Hex(status));
}

DWORD QueryThroughManager(const CertifySubject& s, DWORD* status) {
    DeviceStatusRecord single = {};
    lstrcpynA(single.deviceName, s.device.c_str(), sizeof(single.deviceName));
    DWORD result = QvLensorEntryPoint(nullptr, MSG_GET_DEVICE_STATUS, &single);
    *status = single.status;
    return result;
}

void Release(const CertifySubject& s) {
    Manager manager;
    if (!manager) return;
    if (GetModuleHandleA(s.path.c_str())) Value("note", "the DLL was loaded before the query");
    std::vector<StartedProcess> processes;
    const bool listed = StartedProcesses(&processes);
    Stage("status query through the manager");
    DWORD status = 0;
    QueryThroughManager(s, &status);  // what the system sets up once per process is there before counting
    const Holdings before = Count();
    DWORD result = QueryThroughManager(s, &status);
    Value("get-device-status", ResultText(result) + "/" + Hex(status));
    CheckUnloaded(s, "after the manager released it");
    CompareHoldings(before, "after the manager released it");
    CompareProcesses(listed, processes, "after the manager released it");
}

struct CheckBody {
    const char* kind;
    const char* name;
    void (*run)(const CertifySubject&);
};

// Looked up by kind and name, which must be spelt as in kChecks of certify.cpp. A body returns
// nothing; its verdict is in the facts it writes.
const CheckBody kBodies[] = {
    {"module", "export", ModuleExport},
    {"module", "stdcall", Stdcall},
    {"module", "open-command", OpenCommand},
    {"module", "second-open", SecondOpen},
    {"module", "failed-open", FailedOpen},
    {"module", "unknown-message", UnknownMessage},
    {"module", "several-handles", SeveralHandles},
    {"module", "threads", Threads},
    {"module", "close", CloseLeavesNothing},
    {"module", "dllmain-manager", [](const CertifySubject& s) { DllMainChecks(s, false); }},
    {"module", "dllmain-time", [](const CertifySubject& s) { DllMainChecks(s, true); }},
    {"plugin", "export", [](const CertifySubject& s) {
         Loaded loaded;
         if (LoadDirect(s, &loaded)) Value("entry", Where(reinterpret_cast<DWORD>(loaded.entry)));
     }},
    {"plugin", "stdcall", Stdcall},
    {"plugin", "caps", Caps},
    {"plugin", "status", Status},
    {"plugin", "release", Release},
    {"plugin", "dllmain-manager", [](const CertifySubject& s) { DllMainChecks(s, false); }},
    {"plugin", "dllmain-time", [](const CertifySubject& s) { DllMainChecks(s, true); }},
};

}  // namespace

DWORD CertifySubject::OpenBlockLength() const {
    // Keeps 4 bytes for a context that lies after the name offset and 260 for the name. Name at 4
    // with context at 264 gives 268; context at 0 gives 264.
    DWORD length = contextOffset > nameOffset ? contextOffset + 4 : nameOffset + 260;
    // Raises a block whose context follows the name offset closely: name 4 and context 8 give 12
    // above, and 264 after this line.
    if (length < nameOffset + 260) length = nameOffset + 260;
    return length;
}

std::vector<std::string> CertifySubject::Arguments(const std::string& check) const {
    // Twelve fields in the order Parse reads them, so both change together. An empty block travels
    // as "-", and Parse turns it back into empty text.
    return {"certify", kind, check, path, entryPoint, device, iface, std::to_string(openCommand), std::to_string(nameOffset),
            std::to_string(contextOffset), openBlock.empty() ? "-" : openBlock, failingBlock.empty() ? "-" : failingBlock};
}

bool CertifySubject::Parse(const std::vector<std::string>& args, CertifySubject* s, std::string* check) {
    if (args.size() != 12) return false;
    s->kind = args[1];
    *check = args[2];
    s->path = args[3];
    s->entryPoint = args[4];
    s->device = args[5];
    s->iface = args[6];
    s->openCommand = std::strtoul(args[7].c_str(), nullptr, 10);
    s->nameOffset = std::strtoul(args[8].c_str(), nullptr, 10);
    s->contextOffset = std::strtoul(args[9].c_str(), nullptr, 10);
    s->openBlock = args[10] == "-" ? "" : args[10];
    s->failingBlock = args[11] == "-" ? "" : args[11];
    return true;
}

int RunCertifyChild(const std::vector<std::string>& args) {
    CertifySubject subject;
    std::string check;
    if (!CertifySubject::Parse(args, &subject, &check)) return 2;
    WatchExceptions();
    for (const CheckBody& body : kBodies) {
        if (subject.kind != body.kind || check != body.name) continue;
        body.run(subject);
        EndStartedProcesses();
        ProbeDone();
        return 0;
    }
    return 2;
}
