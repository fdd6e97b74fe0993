// One process: a message sent through QvLensorEntryPoint with an open handle
// to the camera fixture module, against a direct call of that module's entry
// point. Prints ns per call of each and their ratio.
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

// The calls go through volatile pointers so that neither loop is folded.
ModuleEntryPoint volatile g_direct = nullptr;
QvLensorEntryPointFn volatile g_forwarded = nullptr;

double DirectRound(DWORD context) {
    const double start = Now();
    for (DWORD i = 0; i < kCallsPerRound; ++i) g_direct(context, kMessage, nullptr);
    return (Now() - start) * 1e9 / kCallsPerRound;
}

double ForwardedRound(void* handle) {
    const double start = Now();
    for (DWORD i = 0; i < kCallsPerRound; ++i) g_forwarded(handle, kMessage, nullptr);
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

    // Rounds alternate; the fastest round of each stands for it.
    double direct = 1e30, forwarded = 1e30;
    DirectRound(context);
    ForwardedRound(open.handle);
    for (int round = 0; round < kRounds; ++round) {
        const double d = DirectRound(context);
        const double f = ForwardedRound(open.handle);
        if (d < direct) direct = d;
        if (f < forwarded) forwarded = f;
    }
    std::printf("direct call of the module entry point:  %6.2f ns/call\n", direct);
    std::printf("forwarded through QvLensorEntryPoint:   %6.2f ns/call\n", forwarded);
    std::printf("ratio forwarded/direct:                 %6.2f (aim: at most 3)\n", forwarded / direct);

    g_forwarded(open.handle, MSG_CLOSE_INTERFACE, nullptr);
    g_forwarded(nullptr, MSG_CLOSE, nullptr);
    FreeLibrary(camera);
    FreeLibrary(library);
    SHDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\Quorbis");
    return 0;
}
