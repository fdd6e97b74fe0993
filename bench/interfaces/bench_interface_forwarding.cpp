// One process: a message sent through QvLensorEntryPoint with an open handle
// to the camera fixture module, against a direct call of that module's entry
// point and against a minimal thunk of this program's own that does only what
// the path must do (its frame and guard record on FS:[0], a live-handle
// probe, the call of the module, the checks of the module's return), with
// the path's added cost in ns; and the same through a
// copy of the library loaded with the trace on
// at its default level, side by side with the trace off. Also the cost of a
// runtime message whose trace line is written to the file (MSG_GET_VERSION).
// Prints ns per call of each and their ratios.
#include <windows.h>
#include <shlwapi.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "QvLensor.h"
#include "bench_support.h"
#include "camera_module.h"
#include "database_paths.h"
#include "interfaces/live_handle_hash.h"

namespace {

constexpr DWORD kCallsPerRound = 5000000;
constexpr int kRounds = 7;
constexpr DWORD kMessage = 0x1;

bool SetValue(const std::string& path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

bool SetDword(const std::string& path, const char* name, DWORD value) { return SetValue(path, name, REG_DWORD, &value, 4); }
bool SetText(const std::string& path, const char* name, const char* text) {
    return SetValue(path, name, REG_SZ, text, static_cast<DWORD>(std::strlen(text) + 1));
}

bool WriteDatabase(const char* modulePath) {
    SHDeleteKeyA(HKEY_LOCAL_MACHINE, kMakerPath);
    const std::string iface = std::string(kInterfacesPath) + "\\Camera";
    const std::string module = std::string(kDevicesPath) + "\\Cam 1\\Camera";
    return SetDword(std::string(kRootPath) + "\\Info", "Version", DATABASE_VERSION) &&
           SetDword(kInterfacesPath, "InterfacesCount", 1) &&
           SetDword(iface, "R1OValue", 4) && SetDword(iface, "R2OValue", 260) && SetDword(iface, "MOCValue", kCameraOpen) &&
           SetDword(module, "ModuleType", MODULE_TYPE_DLL) && SetText(module, "ModuleName", modulePath) &&
           SetText(module, "ModuleEP", kCameraEntryName);
}

// The calls go through volatile pointers so that neither loop is folded.
ModuleEntryPoint volatile g_direct = nullptr;

// ---- The thunk: the floor under the path ----
// Its handle: the module's context and entry point. Its live-handle table:
// the size of the library's first, homed by the library's hash
// (interfaces/live_handle_hash.h), one probe. Its frame is the path's:
// the caller's EBP, ESI, EDI and EBX saved, a guard record with a state word
// that holds where EBX is saved. After the module's call it makes the path's
// check of the state word against the stack pointer, clears the direction
// flag, gives the chain back from the record and the four registers from the
// frame, as the path does while the trace is off. Its handler declines every exception, and a failed check stops the
// program: the thunk is a yardstick, never faulted and never given a module
// that breaks the convention.
struct ThunkHandle {
    DWORD context;
    ModuleEntryPoint entryPoint;
};
#define QV_TEXT(x) #x
#define QV_TEXT_OF(x) QV_TEXT(x)
extern "C" const void* g_thunkSlots[1u << LIVE_HASH_FIRST_BITS];
const void* g_thunkSlots[1u << LIVE_HASH_FIRST_BITS];

unsigned ThunkSlot(const void* handle) {
    return live_hash::HomeSlot(reinterpret_cast<DWORD>(handle), live_hash::ShiftFor(LIVE_HASH_FIRST_BITS));
}

extern "C" EXCEPTION_DISPOSITION __cdecl ThunkHandler(EXCEPTION_RECORD*, void*, CONTEXT*, void*) {
    return ExceptionContinueSearch;
}

extern "C" __attribute__((naked)) DWORD WINAPI Thunk(void*, DWORD, void*) {
    asm(".intel_syntax noprefix\n"
        "push ebp\n"
        "push esi\n"
        "push edi\n"
        "push ebx\n"
        "push esp\n"                         // the state word: where EBX is saved
        "push OFFSET _ThunkHandler\n"
        "push DWORD PTR fs:[0]\n"
        "mov fs:[0], esp\n"
        "mov eax, [esp + 32]\n"             // the handle
        "shr eax, " QV_TEXT_OF(LIVE_HASH_ALIGN_SHIFT) "\n"
        "imul eax, eax, " QV_TEXT_OF(LIVE_HASH_MULTIPLIER) "\n"
        "shr eax, 32 - " QV_TEXT_OF(LIVE_HASH_FIRST_BITS) "\n"
        "mov ecx, [esp + 32]\n"
        "cmp ecx, [_g_thunkSlots + eax * 4]\n"
        "jne 1f\n"
        "push DWORD PTR [esp + 40]\n"       // the block
        "push DWORD PTR [esp + 40]\n"       // the message
        "push DWORD PTR [ecx]\n"            // the context
        "call DWORD PTR [ecx + 4]\n"
        "lea ecx, [esp + 12]\n"
        "cmp ecx, [esp + 8]\n"
        "jne 3f\n"
        "cld\n"
        "2: mov edx, [esp]\n"
        "mov fs:[0], edx\n"
        "add esp, 12\n"
        "pop ebx\n"
        "pop edi\n"
        "pop esi\n"
        "pop ebp\n"
        "ret 12\n"
        "1: mov eax, 0x5001\n"
        "jmp 2b\n"
        "3: int3\n"
        ".att_syntax prefix\n");
}

double DirectRound(DWORD context, DWORD calls) {
    const double start = Now();
    for (DWORD i = 0; i < calls; ++i) g_direct(context, kMessage, nullptr);
    return (Now() - start) * 1e9 / calls;
}

// One copy of the library, loaded under its own name with the trace set as
// asked, the camera interface open on it.
struct Copy {
    const char* what;
    HMODULE library = nullptr;
    QvLensorEntryPointFn volatile entry = nullptr;
    void* handle = nullptr;
    double best = 1e30;
    double bestVersion = 1e30;
};

bool LoadCopy(Copy& copy, const char* folder, const char* file, const char* log, const char* level,
              DWORD* context) {
    char path[MAX_PATH];
    std::snprintf(path, sizeof(path), "%s%s", folder, file);
    if (std::strcmp(file, "QvLensor.dll") != 0) {
        char original[MAX_PATH];
        std::snprintf(original, sizeof(original), "%sQvLensor.dll", folder);
        if (!CopyFileA(original, path, FALSE)) return false;
    }
    // The trace is read as the library is loaded.
    SetEnvironmentVariableA("QVLENSOR_LOG", log);
    SetEnvironmentVariableA("QVLENSOR_LOG_LEVEL", level);
    copy.library = LoadLibraryA(path);
    SetEnvironmentVariableA("QVLENSOR_LOG", nullptr);
    SetEnvironmentVariableA("QVLENSOR_LOG_LEVEL", nullptr);
    if (!copy.library) return false;
    copy.entry = reinterpret_cast<QvLensorEntryPointFn>(reinterpret_cast<void*>(GetProcAddress(copy.library, "QvLensorEntryPoint")));
    if (!copy.entry || copy.entry(nullptr, MSG_OPEN, nullptr) != RES_OK) return false;
    OpenInterfaceBlock open = {};
    std::strcpy(open.interfaceName, "Camera");
    std::strcpy(open.deviceName, "Cam 1");
    CameraOpenBlock openCommand = {};
    if (copy.entry(nullptr, MSG_OPEN_INTERFACE, &open) != RES_OK ||
        copy.entry(open.handle, kCameraOpen, &openCommand) != RES_OK)
        return false;
    copy.handle = open.handle;
    // The direct call gets the context the module gave the handle, as the
    // forwarded one does.
    *context = openCommand.context;
    return true;
}

void ForwardedRound(Copy& copy, DWORD calls) {
    QvLensorEntryPointFn entry = copy.entry;
    void* handle = copy.handle;
    const double start = Now();
    for (DWORD i = 0; i < calls; ++i) entry(handle, kMessage, nullptr);
    const double ns = (Now() - start) * 1e9 / calls;
    if (ns < copy.best) copy.best = ns;
}

// MSG_GET_VERSION: with the trace on, one line a call.
void VersionRound(Copy& copy, DWORD calls) {
    QvLensorEntryPointFn entry = copy.entry;
    DWORD version = 0;
    const double start = Now();
    for (DWORD i = 0; i < calls; ++i) entry(nullptr, MSG_GET_VERSION, &version);
    const double ns = (Now() - start) * 1e9 / calls;
    if (ns < copy.bestVersion) copy.bestVersion = ns;
}

void UnloadCopy(Copy& copy) {
    copy.entry(copy.handle, MSG_CLOSE_INTERFACE, nullptr);
    copy.entry(nullptr, MSG_CLOSE, nullptr);
    FreeLibrary(copy.library);
}

}  // namespace

int main() {
    char folder[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, folder, MAX_PATH);
    while (length && folder[length - 1] != '\\') --length;
    folder[length] = '\0';
    char modulePath[MAX_PATH];
    std::snprintf(modulePath, sizeof(modulePath), "%scamera_module.dll", folder);
    if (!WriteDatabase(modulePath)) {
        std::printf("cannot write the database\n");
        return 1;
    }
    HMODULE camera = LoadLibraryA(modulePath);
    if (!camera) {
        std::printf("cannot load camera_module.dll\n");
        return 1;
    }
    g_direct = reinterpret_cast<ModuleEntryPoint>(reinterpret_cast<void*>(GetProcAddress(camera, kCameraEntryName)));

    // Two copies of the library side by side: the trace off, and on at its
    // default level (which writes no line for an interface message other
    // than the open command).
    char logPath[MAX_PATH];
    std::snprintf(logPath, sizeof(logPath), "%sbench_interface_trace.log", folder);
    Copy off{"trace off"}, decisions{"trace on, level decisions"};
    DWORD context = 0;
    if (!g_direct || !LoadCopy(off, folder, "QvLensor.dll", nullptr, nullptr, &context) ||
        !LoadCopy(decisions, folder, "QvLensor_trace_decisions.dll", logPath, "decisions", &context)) {
        std::printf("cannot open the camera interface on the copies of QvLensor.dll\n");
        return 1;
    }

    ThunkHandle thunkHandle = {context, g_direct};
    g_thunkSlots[ThunkSlot(&thunkHandle)] = &thunkHandle;
    Copy thunk{"thunk"};
    thunk.entry = Thunk;
    thunk.handle = &thunkHandle;
    if (thunk.entry(thunk.handle, kMessage, nullptr) != g_direct(context, kMessage, nullptr)) {
        std::printf("the thunk does not reach the module\n");
        return 1;
    }

    // Rounds alternate; the fastest round of each stands for it. A line to
    // the file costs microseconds, so the version rounds are shorter.
    constexpr DWORD kVersionCalls = 20000;
    double direct = 1e30;
    DirectRound(context, kCallsPerRound);
    ForwardedRound(thunk, kCallsPerRound);
    ForwardedRound(off, kCallsPerRound);
    ForwardedRound(decisions, kCallsPerRound);
    for (int round = 0; round < kRounds; ++round) {
        const double d = DirectRound(context, kCallsPerRound);
        if (d < direct) direct = d;
        ForwardedRound(thunk, kCallsPerRound);
        ForwardedRound(off, kCallsPerRound);
        ForwardedRound(decisions, kCallsPerRound);
        VersionRound(off, kVersionCalls);
        VersionRound(decisions, kVersionCalls);
    }
    std::printf("direct call of the module entry point:  %9.2f ns/call\n", direct);
    std::printf("minimal thunk (frame, probe, checks):   %9.2f ns/call, %+.2f ns over direct\n", thunk.best,
                thunk.best - direct);
    std::printf("forwarded through QvLensorEntryPoint:   %9.2f ns/call, %+.2f ns over direct, %+.2f ns over the thunk\n",
                off.best, off.best - direct, off.best - thunk.best);
    std::printf("ratio forwarded/direct:                 %9.2f (aim: at most 2.3)\n", off.best / direct);
    std::printf("ratio forwarded/thunk:                  %9.2f (aim: at most 1.1)\n", off.best / thunk.best);
    std::printf("forwarded, %-28s %9.2f ns/call\n", (std::string(decisions.what) + ":").c_str(), decisions.best);
    std::printf("ratio trace on (decisions)/off:         %9.2f (aim: within noise, about 1)\n", decisions.best / off.best);
    std::printf("cost per message, trace on (decisions): %9.2f ns\n", decisions.best - off.best);
    std::printf("MSG_GET_VERSION, trace off:             %9.2f ns/call\n", off.bestVersion);
    std::printf("MSG_GET_VERSION, trace on (decisions):  %9.2f ns/call\n", decisions.bestVersion);
    std::printf("cost of one trace line to the file:     %9.2f ns\n", decisions.bestVersion - off.bestVersion);

    UnloadCopy(decisions);
    UnloadCopy(off);
    FreeLibrary(camera);
    char copyPath[MAX_PATH];
    for (const char* file : {"QvLensor_trace_decisions.dll", "bench_interface_trace.log",
                             "bench_interface_trace.log.1"}) {
        std::snprintf(copyPath, sizeof(copyPath), "%s%s", folder, file);
        DeleteFileA(copyPath);
    }
    SHDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Quorbis");
    return 0;
}
