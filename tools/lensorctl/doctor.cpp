// doctor: every check that the manager would fail, each module and plug-in
// loaded for real in a child process, and for every absent device the reason.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "QvLensor.h"
#include "common/result_names.h"
#include "lensorctl/lensorctl.h"
#include "lensorctl/pnp_devices.h"
#include "lensorctl/probe.h"
#include "lensorctl/windows_error.h"

namespace {

constexpr DWORD kDefaultSeconds = 10;

// What the child was doing when it faulted or hung.
std::string StageText(const std::string& stage) {
    if (stage == "load") return "loading (in its DllMain, or that of a DLL it needs)";
    if (stage == "export") return "looking up its entry point";
    if (stage == "caps") return "answering PMSG_QUERY_CAPS";
    if (stage == "status") return "answering PMSG_QUERY_STATUS";
    if (stage == "unload") return "unloading (in its DllMain)";
    return "starting";
}

std::string Number(const std::vector<std::string>& fact, size_t field) {
    return field < fact.size() ? fact[field] : std::string();
}

DWORD Code(const std::vector<std::string>& fact, size_t field) {
    return static_cast<DWORD>(std::strtoul(Number(fact, field).c_str(), nullptr, 0));
}

// Why a DLL that did not load failed, from what the child found out.
std::string LoadFailure(const ProbeOutcome& outcome) {
    std::string why = "does not load: " + WindowsError(Code(*outcome.Find("load"), 2));
    for (const auto& fact : outcome.facts) {
        if (fact.size() == 3 && fact[0] == "missing")
            why += "; it needs " + fact[2] + (fact[1].find('\\') == std::string::npos ? " (through " + fact[1] + ")" : "") +
                   ", which cannot be found";
        else if (fact.size() == 4 && fact[0] == "unloadable")
            why += "; it needs " + fact[3] + ", which is there but does not load (" + WindowsError(Code(fact, 2)) + ")";
        else if (fact.size() == 3 && fact[0] == "missing-function")
            why += "; it needs " + fact[2] + " from " + fact[1] + ", which " + fact[1] + " does not export";
    }
    return why;
}

// The problem of a probed DLL that faulted, hung, could not be started or did
// not load, or empty when it loaded.
std::string ProbeProblem(const ProbeOutcome& outcome, DWORD seconds) {
    switch (outcome.end) {
    case ProbeOutcome::End::kNotStarted:
        return "cannot be checked: lensorctl cannot start a child process (" + WindowsError(outcome.startError) + ")";
    case ProbeOutcome::End::kHung:
        return "hangs: " + StageText(outcome.stage) + " did not end within " + std::to_string(seconds) + " s";
    case ProbeOutcome::End::kFaulted: {
        const auto* fault = outcome.Find("fault");
        DWORD code = fault ? Code(*fault, 1) : outcome.exitCode;
        std::string name = ExceptionName(code);
        return "faults while " + StageText(outcome.stage) + ": exception " + Hex(code) +
               (name.empty() ? "" : " (" + name + ")") + (fault ? " at " + Number(*fault, 2) : "");
    }
    case ProbeOutcome::End::kFinished:
        break;
    }
    const auto* load = outcome.Find("load");
    if (!load) return "cannot be checked: the child process ended with " + Hex(outcome.exitCode) + " before loading it";
    if (Number(*load, 1) != "ok") return LoadFailure(outcome);
    return std::string();
}

bool IsAbsolute(const std::string& path) {
    return (path.size() >= 3 && path[1] == ':' && path[2] == '\\') || path.compare(0, 2, "\\\\") == 0;
}

class Checkup {
public:
    explicit Checkup(DWORD seconds) : seconds_(seconds) {}

    void Problem(const std::string& text) {
        std::printf("  PROBLEM  %s\n", text.c_str());
        ++problems_;
    }
    static void Ok(const std::string& text) { std::printf("  ok       %s\n", text.c_str()); }
    static void Note(const std::string& text) { std::printf("  note     %s\n", text.c_str()); }
    int problems() const { return problems_; }

    void CheckInterface(const Key& device, const Key& interfaces, const std::string& iface);
    // Returns the status the plug-in reports, or false when presence comes
    // from Plug and Play; `unknown` when the plug-in cannot be asked.
    bool CheckPlugIn(const std::string& name, const std::string& plugIn, DWORD* status, bool* unknown);

private:
    DWORD seconds_;
    int problems_ = 0;
    std::map<std::string, ProbeOutcome> modules_;  // one child per module and entry point
};

void Checkup::CheckInterface(const Key& device, const Key& interfaces, const std::string& iface) {
    Key entry(device.get(), iface);
    Key registered(interfaces.get(), iface);
    DWORD type = 0, moc = 0, r2 = 0;
    std::string module, entryPoint;
    if (!registered) Problem("interface " + iface + " is not registered");
    else if (!registered.Dword("MOCValue", &moc) || !registered.Dword("R2OValue", &r2))
        Problem("interface " + iface + " lacks its open command or context offset");
    if (!entry.Dword("ModuleType", &type) || type != MODULE_TYPE_DLL) {
        Problem(iface + ": module type " + Hex(type) + " cannot be opened");
        return;
    }
    if (!entry.String("ModuleName", &module) || module.empty() || !entry.String("ModuleEP", &entryPoint) || entryPoint.empty()) {
        Problem(iface + ": the module path or its entry point is missing");
        return;
    }
    if (!IsAbsolute(module))
        Problem(iface + ": module path " + module + " is not a full path: each application looks for it from its own folder");
    auto cached = modules_.find(module + '\t' + entryPoint);
    if (cached == modules_.end())
        cached = modules_.emplace(module + '\t' + entryPoint, ProbeModule(module, entryPoint, seconds_ * 1000)).first;
    const ProbeOutcome& outcome = cached->second;
    std::string problem = ProbeProblem(outcome, seconds_);
    if (!problem.empty()) Problem(iface + ": module " + module + " " + problem);
    else if (!outcome.Find("export") || Number(*outcome.Find("export"), 1) != "ok")
        Problem(iface + ": module " + module + " does not export " + entryPoint);
    else
        Ok(iface + ": " + module + " loads and exports " + entryPoint);
}

bool Checkup::CheckPlugIn(const std::string& name, const std::string& plugIn, DWORD* status, bool* unknown) {
    ProbeOutcome outcome = ProbePlugIn(plugIn, name, seconds_ * 1000);
    std::string problem = ProbeProblem(outcome, seconds_);
    *unknown = !problem.empty();
    if (!problem.empty()) {
        Problem("plug-in " + plugIn + " " + problem);
        return false;
    }
    // A block the plug-in runs past is the manager's, on its caller's stack.
    for (const auto& fact : outcome.facts)
        if (fact.size() == 3 && fact[0] == "overrun") Problem("plug-in " + plugIn + " " + fact[2] + " answering " + fact[1]);
    const auto* caps = outcome.Find("caps");
    if (!caps) {
        Problem("plug-in " + plugIn + " does not export " QVLENSOR_PLUGIN_ENTRY_NAME ": presence comes from Plug and Play");
        return false;
    }
    if (Code(*caps, 1) != 0 || Code(*caps, 2) == 0) {
        Note("plug-in " + plugIn + " does not report status (PMSG_QUERY_CAPS answered " + Hex(Code(*caps, 1)) +
             ", status support " + Number(*caps, 2) + "): presence comes from Plug and Play");
        return false;
    }
    const auto* answer = outcome.Find("status");
    *status = answer ? Code(*answer, 2) : 0;
    if (!answer || Code(*answer, 1) != 0)
        Problem("plug-in " + plugIn + " fails its status query (PMSG_QUERY_STATUS answered " +
                Hex(answer ? Code(*answer, 1) : 0) + "); the list shows the value it left, " + Hex(*status));
    else
        Ok("plug-in " + plugIn + " reports status " + Hex(*status));
    return true;
}

}  // namespace

int Doctor(const std::vector<std::string>& args) {
    DWORD seconds = kDefaultSeconds;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--timeout") {
            if (i + 1 == args.size()) return Usage("doctor: --timeout needs a number");
            if (!ParseCount(args[++i], 1, 3600, &seconds))
                return Usage("doctor: --timeout '" + args[i] + "' is not a number of seconds (1 to 3600)");
        } else {
            return Usage("doctor: unexpected argument " + args[i]);
        }
    }
    Key root(HKEY_LOCAL_MACHINE, kDatabase);
    if (!root) {
        std::printf("%s\n1 problem(s)\n", kNoDatabase);
        return kExitFailed;
    }
    Checkup checkup(seconds);
    std::printf("The database\n");
    DWORD opened = QvLensorEntryPoint(nullptr, MSG_OPEN, nullptr);
    if (opened == RES_OK) {
        QvLensorEntryPoint(nullptr, MSG_CLOSE, nullptr);
        Checkup::Ok("MSG_OPEN answers RES_OK");
    }
    std::vector<std::string> structure = DatabaseProblems(root);
    for (const std::string& problem : structure) checkup.Problem(problem);
    if (opened != RES_OK && structure.empty()) {
        char scratch[16];
        checkup.Problem(std::string("MSG_OPEN answers ") + ResultName(opened, scratch));
    }

    Key devices(root.get(), "Devices");
    Key interfaces(root.get(), "Interfaces");
    std::vector<PnpDevice> pnp;
    const bool pnpRead = ReadPnpDevices(&pnp);
    for (const std::string& name : devices.Subkeys()) {
        std::printf("%s\n", name.c_str());
        Key device(devices.get(), name);
        std::vector<std::string> bound = device.Subkeys();
        if (bound.empty()) Checkup::Note("no interface: the device cannot be opened");
        for (const std::string& iface : bound) checkup.CheckInterface(device, interfaces, iface);

        std::string plugIn;
        DWORD status = 0;
        bool unknown = false;
        const bool fromPlugIn = device.String("PlugIn", &plugIn) && checkup.CheckPlugIn(name, plugIn, &status, &unknown);
        if (unknown) {
            std::printf("  unknown  the status could not be read: its plug-in cannot be asked\n");
        } else if (fromPlugIn) {
            if (status == 1) std::printf("  present  its plug-in answered 1\n");
            else std::printf("  absent   its plug-in answered the value %lu (%s)\n", static_cast<unsigned long>(status), Hex(status).c_str());
        } else if (!pnpRead) {
            std::printf("  absent   the status could not be read: Windows gives no list of Plug and Play devices\n");
        } else {
            std::string why = WhyAbsent(pnp, name);
            if (why.empty()) std::printf("  present  a Plug and Play device with that description has its driver loaded\n");
            else std::printf("  absent   %s\n", why.c_str());
        }
    }
    std::printf("%d problem(s)\n", checkup.problems());
    return checkup.problems() == 0 ? kExitOk : kExitFailed;
}
