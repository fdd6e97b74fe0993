// install, uninstall and remove: registrations from an install file, checked
// before anything is written, and the removal of one device's record.
#include <shlwapi.h>

#include <cstdio>
#include <cstring>

#include "QvLensor.h"
#include "internal/tool_support.h"
#include "lensorctl/install_file.h"
#include "lensorctl/lensorctl.h"
#include "lensorctl/pe_image.h"
#include "lensorctl/pnp_devices.h"
#include "lensorctl/windows_error.h"

namespace {

// Copies `text` into a fixed field, refusing what does not fit with its NUL.
bool Fill(char* field, size_t size, const std::string& text, const char* what) {
    // `size` includes the NUL, so a field of 128 bytes takes 127 characters and a text of 128 is
    // refused, not cut short.
    if (text.size() >= size) {
        std::fprintf(stderr, "lensorctl: %s \"%s\" is longer than %u characters\n", what, text.c_str(),
                     static_cast<unsigned>(size - 1));
        return false;
    }
    // Clearing the whole field first supplies the NUL, which the copy below does not write.
    std::memset(field, 0, size);
    std::memcpy(field, text.c_str(), text.size());
    return true;
}

// Builds one buffer with the head first and `count` entries directly behind it. The single assign
// sets the final size and zeroes every byte; `head` and `entries` point into the vector, so it
// must not be resized after that. On false the block is only partly filled and must not be sent.
bool BuildInterfaceBlock(const std::vector<InterfaceDraft>& interfaces, std::vector<BYTE>* block) {
    block->assign(sizeof(InterfaceRegistrationBlock) + interfaces.size() * sizeof(InterfaceEntry), 0);
    auto* head = reinterpret_cast<InterfaceRegistrationBlock*>(block->data());
    head->version = DATABASE_VERSION;
    head->count = static_cast<LONG>(interfaces.size());
    // One past the head is the first byte behind it, where the entries begin.
    auto* entries = reinterpret_cast<InterfaceEntry*>(head + 1);
    for (size_t i = 0; i < interfaces.size(); ++i) {
        if (!Fill(entries[i].name, sizeof(entries[i].name), interfaces[i].name, "interface name")) return false;
        entries[i].deviceNameOffset = interfaces[i].deviceNameOffset;
        entries[i].contextOffset = interfaces[i].contextOffset;
        entries[i].openCommand = interfaces[i].openCommand;
    }
    return true;
}

// Same layout as the interface block, with one ModuleEntry per module. Only the fields of the
// chosen kind are filled: a search leaves flags, device name and plug-in path zero, a named device
// leaves class and hardware identifier zero. Uninstall sends the same bytes, so a change to the
// head touches both commands.
bool BuildDeviceBlock(const DeviceDraft& wanted, std::vector<BYTE>* block) {
    block->assign(sizeof(DeviceRegistrationBlock) + wanted.modules.size() * sizeof(ModuleEntry), 0);
    auto* head = reinterpret_cast<DeviceRegistrationBlock*>(block->data());
    head->version = DATABASE_VERSION;
    head->count = static_cast<LONG>(wanted.modules.size());
    if (wanted.bySearch) {
        if (!Fill(head->classGuid, sizeof(head->classGuid), wanted.classGuid, "class GUID") ||
            !Fill(head->hardwareId, sizeof(head->hardwareId), wanted.hardwareId, "hardware identifier"))
            return false;
    } else {
        // The by-name bit is added whatever the file says; Remove tests that bit in the record to
        // choose how to delete it. The plug-in bit is set exactly when a path is given, so the two
        // agree.
        head->flags = wanted.flags | INSTALL_FLAG_BY_NAME | (wanted.plugIn.empty() ? 0 : INSTALL_FLAG_PLUGIN);
        if (!Fill(head->deviceName, sizeof(head->deviceName), wanted.name, "device name") ||
            !Fill(head->plugInPath, sizeof(head->plugInPath), wanted.plugIn, "plug-in path"))
            return false;
    }
    auto* entries = reinterpret_cast<ModuleEntry*>(head + 1);
    for (size_t i = 0; i < wanted.modules.size(); ++i) {
        const ModuleDraft& module = wanted.modules[i];
        if (!Fill(entries[i].interfaceName, sizeof(entries[i].interfaceName), module.interfaceName, "interface name") ||
            !Fill(entries[i].moduleName, sizeof(entries[i].moduleName), module.modulePath, "module path") ||
            !Fill(entries[i].entryPointName, sizeof(entries[i].entryPointName), module.entryPoint, "entry point"))
            return false;
        entries[i].moduleType = module.moduleType;
    }
    return true;
}

// A searched device has no name in the install file, so messages identify it by its class and
// hardware identifier.
std::string DeviceLabel(const DeviceDraft& device) {
    return device.bySearch ? "class " + device.classGuid + " id " + device.hardwareId : "\"" + device.name + "\"";
}

bool SameText(const std::string& a, const std::string& b) { return names::EqualIgnoringCase(a.c_str(), b.c_str()); }

// Why the DLL at `path` cannot serve as `what` with the export `entryPoint`,
// or empty. Nothing of the DLL runs: its file is read.
std::string DllProblem(const std::string& what, const std::string& path, const std::string& entryPoint) {
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them. Without the first
    // test a path that does not exist would be reported as a folder; with it, such a path goes on
    // to ReadPeImage, which supplies the reason.
    DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return what + " " + path + " is a folder, not a DLL";
    PeImage image;
    std::string error;
    if (!ReadPeImage(path, &image, &error)) return what + " " + path + " cannot be used: " + error;
    if (image.Exports(entryPoint)) return std::string();
    std::string exported;
    // At most eight names are listed, then "..." if there are more, which keeps the message
    // readable for a DLL with hundreds of exports.
    for (size_t i = 0; i < image.exports.size() && i < 8; ++i) exported += (i ? ", " : "") + image.exports[i];
    if (image.exports.size() > 8) exported += ", ...";
    return what + " " + path + " does not export " + entryPoint +
           (exported.empty() ? " (it exports nothing)" : " (it exports " + exported + ")");
}

// Everything the file means that the manager would misregister or refuse,
// one message per problem; the names each [search] registers into `found`.
std::vector<std::string> CheckMeaning(const InstallFile& file, std::vector<std::vector<std::string>>* found) {
    std::vector<std::string> problems;
    auto problem = [&](int line, const std::string& what) {
        if (!what.empty()) problems.push_back(AtLine(file, line, what));
    };
    Key registered(HKEY_LOCAL_MACHINE, std::string(db::kRootPath) + "\\" + db::kInterfacesKey);
    found->assign(file.devices.size(), {});
    for (size_t i = 0; i < file.devices.size(); ++i) {
        const DeviceDraft& device = file.devices[i];
        for (const ModuleDraft& module : device.modules) {
            problem(module.line, DllProblem("module", module.modulePath, module.entryPoint));
            bool known = Key(registered.get(), module.interfaceName) ? true : false;
            for (const InterfaceDraft& wanted : file.interfaces) known = known || SameText(wanted.name, module.interfaceName);
            if (!known)
                problem(module.line, "device " + DeviceLabel(device) + " names interface \"" + module.interfaceName +
                                         "\", which is neither registered nor in this file");
        }
        if (!device.plugIn.empty()) problem(device.plugInLine, DllProblem("plug-in", device.plugIn, QVLENSOR_PLUGIN_ENTRY_NAME));
        if (device.bySearch) {
            (*found)[i] = SearchDriverDescs(device.classGuid, device.hardwareId);
            for (const std::string& name : (*found)[i])
                if (name.empty() || name.find('\\') != std::string::npos)
                    problem(device.line, "[search] finds a device whose DriverDesc \"" + name +
                                             "\" cannot name a record (it is empty or holds a backslash)");
            if ((*found)[i].empty())
                problem(device.line, "[search] matches no Plug and Play device: no device of class " + device.classGuid +
                                         " with the hardware identifier " + device.hardwareId +
                                         " has a driver key with a DriverDesc, so nothing would be registered");
        }
    }
    return problems;
}

// The warning for a record that will be listed as absent for ever (the
// driver-description trap), or empty. `pnp` is read once, when first needed.
std::string TrapWarning(const DeviceDraft& device, const std::string& name, std::vector<PnpDevice>* pnp, bool* pnpTried) {
    if (!device.plugIn.empty()) return std::string();
    if (!*pnpTried) {
        ReadPnpDevices(pnp);
        *pnpTried = true;
    }
    const PnpDevice* trap = DriverDescriptionTrap(*pnp, name);
    if (!trap) return std::string();
    const std::string here = device.bySearch
        ? "In this file: a [device " + trap->description + "] section with the same Module lines in place of the [search] section."
        : "In this file: name the section [device " + trap->description + "], or give it a PlugIn line.";
    return "warning: \"" + name + "\" will be listed as absent: its device description is " + DescriptionText(*trap) + " (" +
           trap->instanceId + "), the record is named \"" + name +
           "\" after its driver description, and the manager finds a device by its device description. " +
           kDriverDescriptionWaysOut + (trap->descriptionRead ? " " + here : std::string());
}

bool ReadFileOrSay(const std::string& path, InstallFile* file) {
    std::string error;
    if (ReadInstallFile(path, file, &error)) return true;
    std::fprintf(stderr, "lensorctl: %s\n", error.c_str());
    return false;
}

int InstallOrUninstall(const std::vector<std::string>& args, bool install) {
    if (args.size() != 1) return Usage(install ? "install takes one file" : "uninstall takes one file");
    InstallFile file;
    if (!ReadFileOrSay(args[0], &file)) return kExitFile;
    std::vector<std::vector<std::string>> found;
    if (install) {
        std::vector<std::string> problems = CheckMeaning(file, &found);
        for (const std::string& problem : problems) std::fprintf(stderr, "lensorctl: %s\n", problem.c_str());
        if (!problems.empty()) {
            std::fprintf(stderr, "lensorctl: nothing was registered (%u problem(s))\n", static_cast<unsigned>(problems.size()));
            return kExitFile;
        }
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
        std::vector<PnpDevice> pnp;
        bool pnpTried = false;
        for (size_t i = 0; ok && i < devices.size(); ++i) {
            const DeviceDraft& device = file.devices[i];
            ok = Report("IMSG_REGISTER_DEVICE " + DeviceLabel(device), QvLensorInstallEntryPoint(IMSG_REGISTER_DEVICE, devices[i].data()));
            const std::vector<std::string> names = device.bySearch ? found[i] : std::vector<std::string>{device.name};
            for (size_t n = 0; ok && n < names.size(); ++n) {
                if (device.bySearch) std::printf("  registered as \"%s\"\n", names[n].c_str());
                const std::string warning = TrapWarning(device, names[n], &pnp, &pnpTried);
                if (!warning.empty()) std::printf("  %s\n", warning.c_str());
            }
        }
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

}  // namespace

int Install(const std::vector<std::string>& args) { return InstallOrUninstall(args, true); }
int Uninstall(const std::vector<std::string>& args) { return InstallOrUninstall(args, false); }

// The manager removes a device registered by search only while Windows still
// lists a device of its class and hardware identifier; once that device is
// gone only its record is left, and this deletes it.
int Remove(const std::vector<std::string>& args) {
    std::string name;
    bool confirmed = false;
    for (const std::string& arg : args) {
        if (arg == "--yes") confirmed = true;
        else if (name.empty() && arg.rfind("--", 0) != 0) name = arg;
        else return Usage("remove: unexpected argument " + arg);
    }
    if (name.empty()) return Usage("remove takes one device name (and --yes)");
    const std::string path = std::string(db::kRootPath) + "\\" + db::kDevicesKey + "\\" + name;
    Key device(HKEY_LOCAL_MACHINE, path);
    if (name.find('\\') != std::string::npos || !device) {
        std::fprintf(stderr, "lensorctl: no device \"%s\" is registered\n", name.c_str());
        return kExitFailed;
    }
    DWORD flags = 0;
    const bool byName = device.Dword(db::kInstallFlag, &flags) && (flags & INSTALL_FLAG_BY_NAME);
    const std::vector<std::string> interfaces = device.Subkeys();
    std::string bound;
    for (const std::string& iface : interfaces) bound += (bound.empty() ? "" : ", ") + iface;
    std::printf("Device \"%s\", registered %s, with %u interface(s)%s%s\n", name.c_str(), byName ? "by name" : "by search",
                static_cast<unsigned>(interfaces.size()), bound.empty() ? "" : ": ", bound.c_str());
    if (!confirmed) {
        std::fprintf(stderr, "lensorctl: nothing removed: add --yes to remove this record\n");
        return kExitUsage;
    }
    bool ok = Report("IMSG_BEGIN_INSTALL", QvLensorInstallEntryPoint(IMSG_BEGIN_INSTALL, nullptr));
    if (ok && byName) {
        DeviceUnregistrationBlock block = {};
        block.version = DATABASE_VERSION;
        std::memcpy(block.deviceName, name.c_str(), name.size() < sizeof(block.deviceName) ? name.size() : sizeof(block.deviceName) - 1);
        ok = Report("IMSG_UNREGISTER_DEVICE \"" + name + "\"", QvLensorInstallEntryPoint(IMSG_UNREGISTER_DEVICE, &block));
    } else if (ok) {
        DWORD status = SHDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
        ok = status == ERROR_SUCCESS;
        std::printf("%-48s %s\n", ("delete the record of \"" + name + "\"").c_str(), ok ? "done" : WindowsError(status).c_str());
    }
    if (!Report("IMSG_END_INSTALL", QvLensorInstallEntryPoint(IMSG_END_INSTALL, nullptr))) ok = false;
    return ok ? kExitOk : kExitFailed;
}
