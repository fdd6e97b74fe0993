// lensorctl: the command-line tool of the camera device manager.
//
// Exit codes: 0 success; 1 the manager answered a failure, or doctor found a
// problem; 2 bad arguments; 3 an install file that cannot be read.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QvLensor.h"
#include "common/result_names.h"
#include "lensorctl/install_file.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFile = 3;

const char kDatabase[] = "Software\\Quorbis\\VidrelManager";

struct Command {
    const char* name;
    const char* usage;
    const char* help;
    int (*run)(const std::vector<std::string>& args);
};

extern const Command kCommands[];

// Prints a result by name with its meaning; true when it is RES_OK.
bool Report(const std::string& what, DWORD result) {
    char scratch[16];
    const ResultInfo* info = FindResultInfo(result);
    std::printf("%-48s %s", what.c_str(), ResultName(result, scratch));
    if (info && result != RES_OK) std::printf(" (%s)", info->meaning);
    std::printf("\n");
    return result == RES_OK;
}

int Usage(const char* message) {
    std::fprintf(stderr, "lensorctl: %s\nRun 'lensorctl --help' for the commands.\n", message);
    return kExitUsage;
}

// ---- The database, read directly for what no message lists ----

struct Key {
    HKEY key = nullptr;
    Key() = default;
    Key(HKEY parent, const std::string& path) {
        if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) key = nullptr;
    }
    ~Key() { if (key) RegCloseKey(key); }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    explicit operator bool() const { return key != nullptr; }

    std::vector<std::string> Subkeys() const {
        std::vector<std::string> names;
        char name[256];
        for (DWORD i = 0;; ++i) {
            DWORD length = sizeof(name);
            LONG status = RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS || (status != ERROR_SUCCESS && i > 10000)) break;
            if (status == ERROR_SUCCESS) names.push_back(name);
        }
        return names;
    }
    bool Dword(const char* name, DWORD* value) const {
        DWORD size = 4;
        return RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS && size == 4;
    }
    bool String(const char* name, std::string* value) const {
        char buffer[261] = {};
        DWORD size = 260;
        if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS) return false;
        *value = buffer;
        return true;
    }
};

std::string Hex(DWORD value) {
    char text[16];
    wsprintfA(text, "0x%lX", value);
    return text;
}

// ---- Commands ----

int List(const std::vector<std::string>& args) {
    if (!args.empty()) return Usage("list takes no arguments");
    DWORD count = 0;
    if (!Report("MSG_GET_STATUS_COUNT", QvLensorEntryPoint(nullptr, MSG_GET_STATUS_COUNT, &count))) return kExitFailed;
    std::vector<BYTE> block(DEVICE_STATUS_LIST_BLOCK_SIZE(count + 1));
    auto* list = reinterpret_cast<DeviceStatusListBlock*>(block.data());
    list->count = count + 1;
    DWORD result = QvLensorEntryPoint(nullptr, MSG_ENUM_DEVICE_STATUS, list);
    if (!Report("MSG_ENUM_DEVICE_STATUS", result)) return kExitFailed;
    std::printf("\n%-40s %s\n", "DEVICE", "STATUS");
    for (DWORD i = 0; i < list->count; ++i) {
        DWORD status = list->records[i].status;
        std::string text = status == 1 ? "present" : status == 0 ? "absent" : "plug-in status " + Hex(status);
        std::printf("%-40s %s\n", list->records[i].deviceName, text.c_str());
    }
    std::printf("%lu device(s)\n", static_cast<unsigned long>(list->count));
    return kExitOk;
}

int Interfaces(const std::vector<std::string>& args) {
    if (!args.empty()) return Usage("interfaces takes no arguments");
    Key interfaces(HKEY_LOCAL_MACHINE, std::string(kDatabase) + "\\Interfaces");
    if (!interfaces) {
        std::printf("No database: no interface is registered.\n");
        return kExitOk;
    }
    std::printf("%-32s %-12s %-14s %s\n", "INTERFACE", "OPEN COMMAND", "DEVICE NAME AT", "CONTEXT AT");
    for (const std::string& name : interfaces.Subkeys()) {
        Key entry(interfaces.key, name);
        DWORD r1 = 4, r2 = 0, moc = 0;
        entry.Dword("R1OValue", &r1);
        bool complete = entry.Dword("R2OValue", &r2) && entry.Dword("MOCValue", &moc);
        std::printf("%-32s %-12s %-14lu %lu%s\n", name.c_str(), Hex(moc).c_str(), static_cast<unsigned long>(r1),
                    static_cast<unsigned long>(r2), complete ? "" : "  (incomplete: cannot be opened)");
    }
    return kExitOk;
}

int Show(const std::vector<std::string>& args) {
    if (args.size() != 1) return Usage("show takes one device name");
    Key device(HKEY_LOCAL_MACHINE, std::string(kDatabase) + "\\Devices\\" + args[0]);
    if (!device) {
        std::fprintf(stderr, "lensorctl: no device \"%s\" is registered\n", args[0].c_str());
        return kExitFailed;
    }
    DWORD flags = 0;
    std::string plugIn;
    device.Dword("InstallFlag", &flags);
    std::printf("Device:       %s\n", args[0].c_str());
    std::printf("Install flags %s%s%s\n", Hex(flags).c_str(), (flags & INSTALL_FLAG_BY_NAME) ? " by-name (removable by name)" : " by-search",
                (flags & INSTALL_FLAG_PLUGIN) ? " plug-in" : "");
    std::printf("Plug-in:      %s\n", device.String("PlugIn", &plugIn) ? plugIn.c_str() : "(none: presence from Plug and Play)");
    for (const std::string& name : device.Subkeys()) {
        Key entry(device.key, name);
        DWORD type = 0;
        std::string module, entryPoint;
        entry.Dword("ModuleType", &type);
        entry.String("ModuleName", &module);
        entry.String("ModuleEP", &entryPoint);
        std::printf("Interface:    %s\n  module type  %s%s\n  module       %s\n  entry point  %s\n", name.c_str(),
                    Hex(type).c_str(), type == MODULE_TYPE_DLL ? " (DLL)" : " (cannot be opened)", module.c_str(),
                    entryPoint.c_str());
    }
    return kExitOk;
}

// Copies `text` into a fixed field, refusing what does not fit with its NUL.
bool Fill(char* field, size_t size, const std::string& text, const char* what) {
    if (text.size() >= size) {
        std::fprintf(stderr, "lensorctl: %s \"%s\" is longer than %u characters\n", what, text.c_str(),
                     static_cast<unsigned>(size - 1));
        return false;
    }
    std::memset(field, 0, size);
    std::memcpy(field, text.c_str(), text.size());
    return true;
}

bool BuildInterfaceBlock(const std::vector<InterfaceSpec>& interfaces, std::vector<BYTE>* block) {
    block->assign(sizeof(InterfaceRegistrationBlock) + interfaces.size() * sizeof(InterfaceEntry), 0);
    auto* head = reinterpret_cast<InterfaceRegistrationBlock*>(block->data());
    head->version = DATABASE_VERSION;
    head->count = static_cast<LONG>(interfaces.size());
    auto* entries = reinterpret_cast<InterfaceEntry*>(head + 1);
    for (size_t i = 0; i < interfaces.size(); ++i) {
        if (!Fill(entries[i].name, sizeof(entries[i].name), interfaces[i].name, "interface name")) return false;
        entries[i].deviceNameOffset = interfaces[i].deviceNameOffset;
        entries[i].contextOffset = interfaces[i].contextOffset;
        entries[i].openCommand = interfaces[i].openCommand;
    }
    return true;
}

bool BuildDeviceBlock(const DeviceSpec& wanted, std::vector<BYTE>* block) {
    block->assign(sizeof(DeviceRegistrationBlock) + wanted.modules.size() * sizeof(ModuleEntry), 0);
    auto* head = reinterpret_cast<DeviceRegistrationBlock*>(block->data());
    head->version = DATABASE_VERSION;
    head->count = static_cast<LONG>(wanted.modules.size());
    if (wanted.bySearch) {
        if (!Fill(head->classGuid, sizeof(head->classGuid), wanted.classGuid, "class GUID") ||
            !Fill(head->hardwareId, sizeof(head->hardwareId), wanted.hardwareId, "hardware identifier"))
            return false;
    } else {
        head->flags = wanted.flags | INSTALL_FLAG_BY_NAME | (wanted.plugIn.empty() ? 0 : INSTALL_FLAG_PLUGIN);
        if (!Fill(head->deviceName, sizeof(head->deviceName), wanted.name, "device name") ||
            !Fill(head->plugInPath, sizeof(head->plugInPath), wanted.plugIn, "plug-in path"))
            return false;
    }
    auto* entries = reinterpret_cast<ModuleEntry*>(head + 1);
    for (size_t i = 0; i < wanted.modules.size(); ++i) {
        const ModuleSpec& module = wanted.modules[i];
        if (!Fill(entries[i].interfaceName, sizeof(entries[i].interfaceName), module.interfaceName, "interface name") ||
            !Fill(entries[i].moduleName, sizeof(entries[i].moduleName), module.modulePath, "module path") ||
            !Fill(entries[i].entryPointName, sizeof(entries[i].entryPointName), module.entryPoint, "entry point"))
            return false;
        entries[i].moduleType = module.moduleType;
    }
    return true;
}

std::string DeviceLabel(const DeviceSpec& device) {
    return device.bySearch ? "class " + device.classGuid + " id " + device.hardwareId : "\"" + device.name + "\"";
}

int InstallOrUninstall(const std::vector<std::string>& args, bool install) {
    if (args.size() != 1) return Usage(install ? "install takes one file" : "uninstall takes one file");
    InstallFile file;
    std::string error;
    if (!ReadInstallFile(args[0], &file, &error)) {
        std::fprintf(stderr, "lensorctl: %s\n", error.c_str());
        return kExitFile;
    }
    std::vector<BYTE> interfaces;
    std::vector<std::vector<BYTE>> devices(file.devices.size());
    if (!BuildInterfaceBlock(file.interfaces, &interfaces)) return kExitFile;
    for (size_t i = 0; i < file.devices.size(); ++i)
        if (!BuildDeviceBlock(file.devices[i], &devices[i])) return kExitFile;

    bool ok = Report("IMSG_BEGIN_INSTALL", QvLensorInstallEntryPoint(IMSG_BEGIN_INSTALL, nullptr));
    if (ok && install) {
        if (!file.interfaces.empty())
            ok = Report("IMSG_REGISTER_INTERFACES (" + std::to_string(file.interfaces.size()) + ")",
                        QvLensorInstallEntryPoint(IMSG_REGISTER_INTERFACES, interfaces.data()));
        for (size_t i = 0; ok && i < devices.size(); ++i)
            ok = Report("IMSG_REGISTER_DEVICE " + DeviceLabel(file.devices[i]),
                        QvLensorInstallEntryPoint(IMSG_REGISTER_DEVICE, devices[i].data()));
    } else if (ok) {
        // A registration block's head is an unregistration block; a removal
        // by name names no hardware identifier.
        for (size_t i = 0; i < devices.size(); ++i)
            ok &= Report("IMSG_UNREGISTER_DEVICE " + DeviceLabel(file.devices[i]),
                         QvLensorInstallEntryPoint(IMSG_UNREGISTER_DEVICE, devices[i].data()));
        if (!file.interfaces.empty())
            ok &= Report("IMSG_UNREGISTER_INTERFACES (" + std::to_string(file.interfaces.size()) + ")",
                         QvLensorInstallEntryPoint(IMSG_UNREGISTER_INTERFACES, interfaces.data()));
    }
    if (!Report("IMSG_END_INSTALL", QvLensorInstallEntryPoint(IMSG_END_INSTALL, nullptr))) ok = false;
    return ok ? kExitOk : kExitFailed;
}

int Install(const std::vector<std::string>& args) { return InstallOrUninstall(args, true); }
int Uninstall(const std::vector<std::string>& args) { return InstallOrUninstall(args, false); }

volatile DWORD g_watchThread = 0;

BOOL WINAPI OnControl(DWORD) {
    PostThreadMessageA(g_watchThread, WM_QUIT, 0, 0);
    return TRUE;
}

const char* EventName(DWORD code) {
    switch (code) {
    case NOTIFY_DEVICES_CHANGED: return "NOTIFY_DEVICES_CHANGED  some device arrived, left or changed";
    case NOTIFY_DEVICE_ARRIVED: return "NOTIFY_DEVICE_ARRIVED   the watched device arrived";
    case NOTIFY_DEVICE_REMOVED: return "NOTIFY_DEVICE_REMOVED   the watched device left";
    default: return "unknown event";
    }
}

int Watch(const std::vector<std::string>& args) {
    std::string description;
    long count = -1, seconds = -1;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--count" && i + 1 < args.size()) count = std::atol(args[++i].c_str());
        else if (args[i] == "--timeout" && i + 1 < args.size()) seconds = std::atol(args[++i].c_str());
        else if (description.empty() && args[i].rfind("--", 0) != 0) description = args[i];
        else return Usage(("watch: unexpected argument " + args[i]).c_str());
    }
    if (description.size() > 335) return Usage("watch: a description has at most 335 characters");
    HWND window = CreateWindowExA(0, "STATIC", "lensorctl watch", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (!window) {
        std::fprintf(stderr, "lensorctl: cannot create a window to receive notifications\n");
        return kExitFailed;
    }
    NotificationRequestBlock request = {};
    request.clientWindow = window;
    request.deviceNamed = description.empty() ? 0 : 1;
    std::memcpy(request.description, description.c_str(), description.size());
    if (!Report("MSG_START_NOTIFICATION", QvLensorEntryPoint(nullptr, MSG_START_NOTIFICATION, &request))) {
        DestroyWindow(window);
        return kExitFailed;
    }
    std::printf("Watching %s%s%s. Ctrl+C ends.\n", description.empty() ? "every device" : "\"",
                description.c_str(), description.empty() ? "" : "\"");
    g_watchThread = GetCurrentThreadId();
    SetConsoleCtrlHandler(OnControl, TRUE);
    DWORD deadline = seconds >= 0 ? GetTickCount() + static_cast<DWORD>(seconds) * 1000 : 0;
    long received = 0;
    bool quit = false;
    while (!quit && (count < 0 || received < count)) {
        DWORD wait = INFINITE;
        if (seconds >= 0) {
            DWORD now = GetTickCount();
            if (static_cast<LONG>(deadline - now) <= 0) break;
            wait = deadline - now;
        }
        if (MsgWaitForMultipleObjects(0, nullptr, FALSE, wait, QS_ALLINPUT) != WAIT_OBJECT_0) continue;
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) quit = true;
            if (msg.message == NOTIFY_MESSAGE) {
                const auto* record = reinterpret_cast<const NotificationRecord*>(msg.wParam);
                std::printf("%s", EventName(record->eventCode));
                if (record->eventCode != NOTIFY_DEVICES_CHANGED && !description.empty())
                    std::printf("  \"%s\"", record->description);
                std::printf("\n");
                ++received;
            }
            DispatchMessageA(&msg);
        }
    }
    SetConsoleCtrlHandler(OnControl, FALSE);
    Report("MSG_STOP_NOTIFICATION", QvLensorEntryPoint(nullptr, MSG_STOP_NOTIFICATION, nullptr));
    DestroyWindow(window);
    return count < 0 || received >= count ? kExitOk : kExitFailed;
}

// doctor: every registered device's modules and plug-in, checked as the
// manager would use them.
int Doctor(const std::vector<std::string>& args) {
    if (!args.empty()) return Usage("doctor takes no arguments");
    Key root(HKEY_LOCAL_MACHINE, kDatabase);
    if (!root) {
        std::printf("No database: nothing is registered.\n");
        return kExitOk;
    }
    Key devices(root.key, "Devices");
    Key interfaces(root.key, "Interfaces");
    int problems = 0;
    auto problem = [&](const std::string& text) {
        std::printf("  PROBLEM  %s\n", text.c_str());
        ++problems;
    };
    for (const std::string& name : devices.Subkeys()) {
        std::printf("%s\n", name.c_str());
        Key device(devices.key, name);
        for (const std::string& iface : device.Subkeys()) {
            Key entry(device.key, iface);
            Key registered(interfaces.key, iface);
            DWORD type = 0, moc = 0, r2 = 0;
            std::string module, entryPoint;
            if (!registered) problem("interface " + iface + " is not registered");
            else if (!registered.Dword("MOCValue", &moc) || !registered.Dword("R2OValue", &r2))
                problem("interface " + iface + " lacks its open command or context offset");
            if (!entry.Dword("ModuleType", &type) || type != MODULE_TYPE_DLL) {
                problem(iface + ": module type " + Hex(type) + " cannot be opened");
                continue;
            }
            entry.String("ModuleName", &module);
            entry.String("ModuleEP", &entryPoint);
            HMODULE loaded = LoadLibraryExA(module.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
            if (!loaded) {
                problem(iface + ": module " + module + " does not load (error " + std::to_string(GetLastError()) + ")");
                continue;
            }
            if (!GetProcAddress(loaded, entryPoint.c_str()))
                problem(iface + ": module " + module + " does not export " + entryPoint);
            else
                std::printf("  ok       %s: %s exports %s\n", iface.c_str(), module.c_str(), entryPoint.c_str());
            FreeLibrary(loaded);
        }
        std::string plugIn;
        if (!device.String("PlugIn", &plugIn)) continue;
        HMODULE loaded = LoadLibraryA(plugIn.c_str());
        if (!loaded) {
            problem("plug-in " + plugIn + " does not load");
            continue;
        }
        auto entry = reinterpret_cast<PlugInEntryPoint>(reinterpret_cast<void*>(GetProcAddress(loaded, QVLENSOR_PLUGIN_ENTRY_NAME)));
        if (!entry) {
            problem("plug-in " + plugIn + " does not export " QVLENSOR_PLUGIN_ENTRY_NAME);
        } else {
            PlugInCapsBlock caps = {};
            DeviceStatusRecord record = {};
            std::memcpy(record.deviceName, name.c_str(), name.size() < 255 ? name.size() : 255);
            if (entry(PMSG_QUERY_CAPS, &caps) != 0 || caps.fields[PLUGIN_STATUS_SUPPORT_FIELD] == 0)
                std::printf("  note     plug-in %s does not report status: presence comes from Plug and Play\n", plugIn.c_str());
            else if (entry(PMSG_QUERY_STATUS, &record) != 0)
                problem("plug-in " + plugIn + " fails its status query");
            else
                std::printf("  ok       plug-in %s reports status %s\n", plugIn.c_str(), Hex(record.status).c_str());
        }
        FreeLibrary(loaded);
    }
    std::printf("%d problem(s)\n", problems);
    return problems == 0 ? kExitOk : kExitFailed;
}

int PrintHelp(const Command* only) {
    if (only) {
        std::printf("usage: lensorctl %s %s\n\n%s\n", only->name, only->usage, only->help);
        return kExitOk;
    }
    std::printf("usage: lensorctl COMMAND [ARGUMENTS]   (lensorctl COMMAND --help for one command)\n\n");
    for (const Command* c = kCommands; c->name; ++c) std::printf("  %-11s %s\n", c->name, c->usage);
    std::printf("\nExit codes: 0 success; 1 the manager answered a failure, or doctor found a problem;\n"
                "2 bad arguments; 3 an install file that cannot be read.\n");
    std::printf("\nTrace of what the manager decides (docs/troubleshooting.md), read as the library loads:\n"
                "  QVLENSOR_LOG=FILE        append lines to FILE (FILE.1 keeps the previous 1 MiB); 'debug' for\n"
                "                           OutputDebugStringA\n"
                "  QVLENSOR_LOG_LEVEL=WORD  errors, decisions (the default) or messages\n");
    return kExitOk;
}

const Command kCommands[] = {
    {"list", "", "Lists the registered devices and whether each is present (MSG_ENUM_DEVICE_STATUS).", List},
    {"show", "DEVICE", "Shows a device's install flags, its status plug-in, and for each interface its module type,\nmodule path and entry point.", Show},
    {"interfaces", "", "Lists the registered interfaces with their open command and the offsets of its block.", Interfaces},
    {"install", "FILE", "Registers the interfaces and devices an install file describes (see docs/setup-authors.md).", Install},
    {"uninstall", "FILE", "Removes the devices and then the interfaces an install file describes.", Uninstall},
    {"watch", "[DESCRIPTION] [--count N] [--timeout SECONDS]", "Prints each device notification until Ctrl+C: about the device of that Plug and Play\ndescription, or about any device when none is given.", Watch},
    {"doctor", "", "Checks every registered device: does each module load and export its entry point, does\neach interface it names exist, does its plug-in load and report status.", Doctor},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (argc < 2) return Usage("no command given");
    std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") return PrintHelp(nullptr);
    for (const Command* c = kCommands; c->name; ++c) {
        if (name != c->name) continue;
        std::vector<std::string> args(argv + 2, argv + argc);
        for (const std::string& arg : args)
            if (arg == "--help" || arg == "-h") return PrintHelp(c);
        return c->run(args);
    }
    return Usage(("unknown command '" + name + "'").c_str());
}
