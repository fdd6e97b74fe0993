// One process: a message sent through QvLensorEntryPoint with an open handle
// to the camera fixture module, against a direct call of that module's entry
// point and against a minimal thunk of this program's own that does only what
// the path must do: one guard record on FS:[0], a live-handle probe, the call
// of the module. Prints ns per call of each, the ratios and the path's added
// cost in ns.
#include <windows.h>
#include <shlwapi.h>

#include <cstdio>
#include <cstring>

#include "QvLensor.h"
#include "camera_module.h"

namespace {

constexpr char kRoot[] = "Software\\Quorbis\\VidrelManager";
constexpr DWORD kCallsPerRound = 5000000;
constexpr int kRounds = 7;
constexpr DWORD kMessage = 0x1;

bool SetValue(const char* path, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

bool SetDword(const char* path, const char* name, DWORD value) { return SetValue(path, name, REG_DWORD, &value, 4); }
bool SetText(const char* path, const char* name, const char* text) {
    return SetValue(path, name, REG_SZ, text, static_cast<DWORD>(std::strlen(text) + 1));
}

bool WriteDatabase(const char* modulePath) {
    SHDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Quorbis");
    const char* iface = "Software\\Quorbis\\VidrelManager\\Interfaces\\Camera";
    const char* module = "Software\\Quorbis\\VidrelManager\\Devices\\Cam 1\\Camera";
    return SetDword("Software\\Quorbis\\VidrelManager\\Info", "Version", DATABASE_VERSION) &&
           SetDword("Software\\Quorbis\\VidrelManager\\Interfaces", "InterfacesCount", 1) &&
           SetDword(iface, "R1OValue", 4) && SetDword(iface, "R2OValue", 260) && SetDword(iface, "MOCValue", kCameraOpen) &&
           SetDword(module, "ModuleType", MODULE_TYPE_DLL) && SetText(module, "ModuleName", modulePath) &&
           SetText(module, "ModuleEP", kCameraEntryName);
}

double Now() {
    static LARGE_INTEGER frequency = {};
    if (!frequency.QuadPart) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The calls go through volatile pointers so that no loop is folded.
ModuleEntryPoint volatile g_direct = nullptr;
QvLensorEntryPointFn volatile g_forwarded = nullptr;

// ---- The thunk: the floor under the path ----
// Its handle: the module's context and entry point. Its live-handle table:
// 64 slots, homed by the library's hash, one probe. Its handler declines
// every exception: the thunk is a yardstick, never faulted.
struct ThunkHandle {
    DWORD context;
    ModuleEntryPoint entryPoint;
};
extern "C" const void* g_thunkSlots[64];
const void* g_thunkSlots[64];

unsigned ThunkSlot(const void* handle) { return ((reinterpret_cast<DWORD>(handle) >> 3) * 0x9E3779B1u) >> 26; }

extern "C" EXCEPTION_DISPOSITION __cdecl ThunkHandler(EXCEPTION_RECORD*, void*, CONTEXT*, void*) {
    return ExceptionContinueSearch;
}

extern "C" __attribute__((naked)) DWORD WINAPI Thunk(void*, DWORD, void*) {
    asm(".intel_syntax noprefix\n"
        "push ebx\n"
        "mov ebx, fs:[0]\n"
        "push OFFSET _ThunkHandler\n"
        "push ebx\n"
        "mov fs:[0], esp\n"
        "mov eax, [esp + 16]\n"             // the handle
        "shr eax, 3\n"
        "imul eax, eax, 0x9E3779B1\n"
        "shr eax, 26\n"
        "mov ecx, [esp + 16]\n"
        "cmp ecx, [_g_thunkSlots + eax * 4]\n"
        "jne 1f\n"
        "push DWORD PTR [esp + 24]\n"       // the block
        "push DWORD PTR [esp + 24]\n"       // the message
        "push DWORD PTR [ecx]\n"            // the context
        "call DWORD PTR [ecx + 4]\n"
        "2: mov fs:[0], ebx\n"
        "add esp, 8\n"
        "pop ebx\n"
        "ret 12\n"
        "1: mov eax, 0x5001\n"
        "jmp 2b\n"
        ".att_syntax prefix\n");
}

QvLensorEntryPointFn volatile g_thunk = Thunk;

double DirectRound(DWORD context) {
    const double start = Now();
    for (DWORD i = 0; i < kCallsPerRound; ++i) g_direct(context, kMessage, nullptr);
    return (Now() - start) * 1e9 / kCallsPerRound;
}

// A round through the library's export or through the thunk.
double ForwardedRound(QvLensorEntryPointFn volatile& entry, void* handle) {
    const double start = Now();
    for (DWORD i = 0; i < kCallsPerRound; ++i) entry(handle, kMessage, nullptr);
    return (Now() - start) * 1e9 / kCallsPerRound;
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

    HMODULE library = LoadLibraryA("QvLensor.dll");
    HMODULE camera = LoadLibraryA(modulePath);
    if (!library || !camera) {
        std::printf("cannot load QvLensor.dll or camera_module.dll\n");
        return 1;
    }
    g_forwarded = reinterpret_cast<QvLensorEntryPointFn>(reinterpret_cast<void*>(GetProcAddress(library, "QvLensorEntryPoint")));
    g_direct = reinterpret_cast<ModuleEntryPoint>(reinterpret_cast<void*>(GetProcAddress(camera, kCameraEntryName)));
    if (!g_forwarded || !g_direct || g_forwarded(nullptr, MSG_OPEN, nullptr) != RES_OK) {
        std::printf("cannot open the manager\n");
        return 1;
    }
    OpenInterfaceBlock open = {};
    std::strcpy(open.interfaceName, "Camera");
    std::strcpy(open.deviceName, "Cam 1");
    CameraOpenBlock openCommand = {};
    if (g_forwarded(nullptr, MSG_OPEN_INTERFACE, &open) != RES_OK ||
        g_forwarded(open.handle, kCameraOpen, &openCommand) != RES_OK) {
        std::printf("cannot open the camera interface\n");
        return 1;
    }
    // The direct call gets the context the module gave the handle, as the
    // forwarded one does.
    const DWORD context = openCommand.context;

    ThunkHandle thunkHandle = {context, g_direct};
    g_thunkSlots[ThunkSlot(&thunkHandle)] = &thunkHandle;
    if (g_thunk(&thunkHandle, kMessage, nullptr) != g_direct(context, kMessage, nullptr)) {
        std::printf("the thunk does not reach the module\n");
        return 1;
    }

    // Rounds alternate; the fastest round of each stands for it.
    double direct = 1e30, thunk = 1e30, forwarded = 1e30;
    DirectRound(context);
    ForwardedRound(g_thunk, &thunkHandle);
    ForwardedRound(g_forwarded, open.handle);
    for (int round = 0; round < kRounds; ++round) {
        const double d = DirectRound(context);
        const double t = ForwardedRound(g_thunk, &thunkHandle);
        const double f = ForwardedRound(g_forwarded, open.handle);
        if (d < direct) direct = d;
        if (t < thunk) thunk = t;
        if (f < forwarded) forwarded = f;
    }
    std::printf("direct call of the module entry point:   %6.2f ns/call\n", direct);
    std::printf("minimal thunk (record, probe, call):     %6.2f ns/call  %+6.2f ns over direct\n", thunk, thunk - direct);
    std::printf("forwarded through QvLensorEntryPoint:    %6.2f ns/call  %+6.2f ns over direct, %+6.2f ns over the thunk\n",
                forwarded, forwarded - direct, forwarded - thunk);
    std::printf("ratio forwarded/direct:                  %6.2f (aim: at most 2.2)\n", forwarded / direct);
    std::printf("ratio forwarded/thunk:                   %6.2f (aim: at most 1.1)\n", forwarded / thunk);

    g_forwarded(open.handle, MSG_CLOSE_INTERFACE, nullptr);
    g_forwarded(nullptr, MSG_CLOSE, nullptr);
    FreeLibrary(camera);
    FreeLibrary(library);
    SHDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Quorbis");
    return 0;
}
