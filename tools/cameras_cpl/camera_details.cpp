#include "camera_details.h"

#include "QvLensor.h"
#include "internal/tool_support.h"

namespace {

// A null key gives an empty string, just like a value that cannot be read. CameraDetails relies on
// this when an interface's key does not open.
std::string ReadString(HKEY key, const char* name) {
    char buffer[db::kStringBufferSize];
    return key && db::ReadString(key, name, buffer) ? std::string(buffer) : std::string();
}

std::string Hex(DWORD value) {
    // The longest result, 0xFFFFFFFF, takes 11 bytes with its NUL.
    char text[16];
    wsprintfA(text, "0x%lX", value);
    return text;
}

std::string OpenCommand(HKEY interfaces, const std::string& name) {
    // Looked up under the Interfaces key, not in the device's own subkey, so an interface the
    // device lists may still be unregistered here.
    RegKey registered = db::OpenForRead(interfaces, name.c_str());
    DWORD command = 0;
    if (!registered) return "none: the interface is not registered, so it cannot be opened";
    if (!db::ReadDword(registered.get(), db::kMOCValue, &command)) return "none recorded: the interface cannot be opened";
    return Hex(command);
}

bool FileThere(const std::string& path) {
    return !path.empty() && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

const char kLineEnd[] = "\r\n";

}  // namespace

std::vector<std::string> SubkeyNames(HKEY key) {
    std::vector<std::string> names;
    if (!key) return names;
    db::SubkeyListing listing(key);
    char name[db::kSubkeyNameSize];
    while (listing.Next(name) == db::EnumResult::kName) names.push_back(name);
    return names;
}

CameraFacts ReadCameraFacts(const std::string& name) {
    CameraFacts facts;
    facts.name = name;
    RegKey root = db::OpenForRead(HKEY_LOCAL_MACHINE, db::kRootPath);
    RegKey devices = db::OpenForRead(root.get(), db::kDevicesKey);
    RegKey device = db::OpenForRead(devices.get(), name.c_str());
    if (!device) return facts;
    facts.registered = true;
    facts.flagsKnown = db::ReadDword(device.get(), db::kInstallFlag, &facts.flags);
    facts.plugIn = ReadString(device.get(), db::kPlugIn);
    RegKey interfaces = db::OpenForRead(root.get(), db::kInterfacesKey);
    for (const std::string& interfaceName : SubkeyNames(device.get())) {
        RegKey entry = db::OpenForRead(device.get(), interfaceName.c_str());
        CameraBinding binding;
        binding.interfaceName = interfaceName;
        binding.typeKnown = entry && db::ReadDword(entry.get(), db::kModuleType, &binding.type);
        binding.module = ReadString(entry.get(), db::kModuleName);
        binding.entryPoint = ReadString(entry.get(), db::kModuleEP);
        binding.openCommand = OpenCommand(interfaces.get(), interfaceName);
        binding.moduleThere = FileThere(binding.module);
        facts.bindings.push_back(binding);
    }
    return facts;
}

Standing StandingOf(DWORD status, bool byPlugIn, const CameraVerdict* verdict) {
    if (verdict && verdict->HasProblem()) return Standing::kProblem;
    if (!byPlugIn) return status == 1 ? Standing::kPresent : Standing::kAbsent;
    if (!verdict) return Standing::kChecking;
    return verdict->presence == "present" ? Standing::kPresent : Standing::kAbsent;
}

std::string StandingText(Standing standing, const CameraVerdict* verdict) {
    switch (standing) {
    case Standing::kProblem: return "Problem: " + (verdict ? ProblemWords(*verdict) : std::string());
    case Standing::kAbsent: return "Absent";
    case Standing::kChecking: return "Checking...";
    case Standing::kPresent: return "Present";
    }
    return std::string();
}

std::string DetailsInWords(const CameraFacts& facts, Standing standing, const CameraVerdict* verdict, bool checking) {
    if (!facts.registered) return "\"" + facts.name + "\" is no longer registered on this computer.";
    std::string text;
    if (standing == Standing::kProblem && verdict) {
        text += "This camera cannot be used: " + ProblemWords(*verdict) + "." + kLineEnd;
        for (const CameraProblem& problem : verdict->problems) {
            if (!problem.what.empty()) text += "What is wrong: " + problem.what + kLineEnd;
            if (!problem.todo.empty()) text += "What to do: " + problem.todo + kLineEnd;
        }
    } else if (standing == Standing::kPresent) {
        text += "This camera is connected and can be used.";
        text += std::string(checking ? " Its software is being checked." : "") + kLineEnd;
    } else if (standing == Standing::kChecking) {
        text += std::string("Whether this camera is there is being checked.") + kLineEnd;
    } else {
        text += "This camera is not connected, or it is switched off. Connect it and switch it on.";
        text += std::string(checking ? " Its software is being checked." : "") + kLineEnd;
    }
    if (!facts.flagsKnown)
        text += "How it was installed is not recorded.";
    else if (facts.flags & INSTALL_FLAG_BY_NAME)
        text += "Installed by its setup program.";
    else
        text += "Found by Plug and Play when its setup program looked for it.";
    text += kLineEnd;
    text += facts.plugIn.empty() ? "Whether it is there, Plug and Play tells." : "Whether it is there, " + facts.plugIn + " tells.";
    text += kLineEnd;

    if (facts.bindings.empty()) text += std::string("No program is named to drive it, so it cannot be used.") + kLineEnd;
    for (const CameraBinding& binding : facts.bindings) {
        if (binding.module.empty()) {
            text += std::string("No program is named to drive it.") + kLineEnd;
            continue;
        }
        text += "Driven by " + binding.module + (binding.moduleThere ? ", which is there." : ", which is not there.") + kLineEnd;
    }
    return text;
}

std::string AdvancedDetails(const CameraFacts& facts, const CameraVerdict* verdict) {
    if (!facts.registered) return "No record.";
    std::string text = "Device name: " + facts.name + kLineEnd;
    text += "Install flags: " + (facts.flagsKnown ? Hex(facts.flags) : std::string("not recorded")) +
            (facts.flagsKnown ? (facts.flags & INSTALL_FLAG_BY_NAME ? " (registered by name)" : " (registered by a search)") : "") +
            kLineEnd;
    text += "Status plug-in: " + (facts.plugIn.empty() ? std::string("none") : facts.plugIn) + kLineEnd;
    for (const CameraBinding& binding : facts.bindings) {
        text += "Interface " + binding.interfaceName + kLineEnd;
        text += "    Module: " + binding.module + kLineEnd;
        text += "    Module type: " + (binding.typeKnown ? Hex(binding.type) : std::string("not recorded")) +
                (binding.typeKnown && binding.type == MODULE_TYPE_DLL ? "" : " (it cannot be opened)") + kLineEnd;
        text += "    Entry point: " + binding.entryPoint + kLineEnd;
        text += "    Open command: " + binding.openCommand + kLineEnd;
    }
    if (verdict && !verdict->presenceReason.empty())
        text += "Presence (doctor): " + verdict->presence + ": " + verdict->presenceReason + kLineEnd;
    if (verdict)
        for (const CameraProblem& problem : verdict->problems)
            if (!problem.code.empty()) text += "Problem code: " + problem.code + kLineEnd;
    return text;
}
