// doctor: every check that the manager would fail, each module and plug-in
// loaded for real in a child process, and for every absent device the reason.
#include <cstdio>
#include <cstdlib>
#include <map>

#include "QvLensor.h"
#include "common/result_names.h"
#include "lensorctl/lensorctl.h"
#include "lensorctl/output_format.h"
#include "lensorctl/pnp_devices.h"
#include "lensorctl/probe.h"
#include "lensorctl/windows_error.h"

namespace {

// ParseCount is asked for 1 to 3600 seconds and the probes get the value times 1000, so the
// longest wait is 3,600,000 ms, which fits a DWORD with room to spare.
constexpr DWORD kDefaultSeconds = 10;

// One problem, as programs read it: a stable code, the interface and file it
// concerns (or empty), what is wrong and what to do, one sentence each.
struct DoctorProblem {
    std::string code;
    std::string iface;
    std::string file;
    std::string what;
    std::string todo;
};

// What the child was doing when it faulted or hung.
std::string StageText(const std::string& stage) {
    // Each text has to read well after both "hangs: " and "faults while ", since ProbeProblem uses
    // it in the two places. A stage not listed here, the empty one included, comes out as
    // "starting".
    if (stage == "load") return "loading (in its DllMain, or that of a DLL it needs)";
    if (stage == "export") return "looking up its entry point";
    if (stage == "caps") return "answering PMSG_QUERY_CAPS";
    if (stage == "status") return "answering PMSG_QUERY_STATUS";
    if (stage == "unload") return "unloading (in its DllMain)";
    return "starting";
}

// Field 0 of a fact is its kind, the others are its values as text. A field past the end reads as
// empty, so callers need not test the length of a short fact.
std::string Number(const std::vector<std::string>& fact, size_t field) {
    return field < fact.size() ? fact[field] : std::string();
}

// Base 0 makes strtoul take decimal and 0x text alike: "126" and "0x7E" both give 126. A missing
// field becomes empty text and then 0, which the caller cannot tell from a reported 0.
DWORD Code(const std::vector<std::string>& fact, size_t field) {
    return static_cast<DWORD>(std::strtoul(Number(fact, field).c_str(), nullptr, 0));
}

// Why a DLL that did not load failed, from what the child found out: the DLLs
// it needs that cannot be found or loaded, by name, before the Windows error;
// `missing` is the first one that cannot be found.
std::string LoadFailure(const ProbeOutcome& outcome, std::string* missing) {
    std::string needs;
    for (const auto& fact : outcome.facts) {
        std::string part;
        if (fact.size() == 3 && fact[0] == "missing") {
            part = fact[2] + (fact[1].find('\\') == std::string::npos ? " (through " + fact[1] + ")" : "") + ", which cannot be found";
            if (missing->empty()) *missing = fact[2];
        } else if (fact.size() == 4 && fact[0] == "unloadable") {
            part = fact[3] + ", which is there but does not load (" + WindowsError(Code(fact, 2)) + ")";
        } else if (fact.size() == 3 && fact[0] == "missing-function") {
            part = fact[2] + " from " + fact[1] + ", which " + fact[1] + " does not export";
        }
        if (!part.empty()) needs += (needs.empty() ? "it needs " : "; it needs ") + part;
    }
    const std::string error = WindowsError(Code(*outcome.Find("load"), 2));
    return "does not load: " + (needs.empty() ? error : needs + " (" + error + ")");
}

// Takes a drive letter with colon and backslash, or a leading double backslash. "C:lens.dll" is
// not absolute, since it depends on the current folder of that drive. An empty path gives false:
// comparing from position 0 is valid even then.
bool IsAbsolute(const std::string& path) {
    return (path.size() >= 3 && path[1] == ':' && path[2] == '\\') || path.compare(0, 2, "\\\\") == 0;
}

// Whether a full path names no file, as the manager would load it (".dll" is
// added to a file name without an extension). A file that cannot be looked at
// for another reason (access denied) is not called gone.
bool FileIsGone(const std::string& path) {
    auto gone = [](const std::string& candidate) {
        if (GetFileAttributesA(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    };
    const size_t name = path.find_last_of('\\');
    const bool extension = path.find('.', name == std::string::npos ? 0 : name) != std::string::npos;
    return gone(path) && (extension || gone(path + ".dll"));
}

// What to do, by kind of component, for a fault that the camera's own
// software has and only its maker can mend.
const char kReinstall[] = "Reinstall the camera's software.";
const char kAskMaker[] = "Reinstall the camera's software; if the problem stays, ask the camera's maker for a version that works.";

// A problem of a probed DLL that faulted, hung, could not be started or did
// not load; false when it loaded. `component` is "module" or "plugin".
bool ProbeProblem(const ProbeOutcome& outcome, DWORD seconds, const std::string& component, DoctorProblem* problem) {
    switch (outcome.end) {
    case ProbeOutcome::End::kNotStarted:
        *problem = {"not-checked", "", "", "cannot be checked: lensorctl cannot start a child process (" + WindowsError(outcome.startError) + ")",
                    "Run lensorctl doctor again once programs can be started (enough memory, no policy that blocks it)."};
        return true;
    case ProbeOutcome::End::kHung:
        *problem = {component + "-hangs", "", "", "hangs: " + StageText(outcome.stage) + " did not end within " + std::to_string(seconds) + " s",
                    kAskMaker};
        return true;
    case ProbeOutcome::End::kFaulted: {
        const auto* fault = outcome.Find("fault");
        DWORD code = fault ? Code(*fault, 1) : outcome.exitCode;
        std::string name = ExceptionName(code);
        *problem = {component + "-faults", "", "", "faults while " + StageText(outcome.stage) + ": exception " + Hex(code) +
                    (name.empty() ? "" : " (" + name + ")") + (fault ? " at " + Number(*fault, 2) : ""),
                    kAskMaker};
        return true;
    }
    case ProbeOutcome::End::kFinished:
        break;
    }
    const auto* load = outcome.Find("load");
    if (!load) {
        *problem = {"not-checked", "", "", "cannot be checked: the child process ended with " + Hex(outcome.exitCode) + " before loading it",
                    "Run lensorctl doctor again."};
        return true;
    }
    if (Number(*load, 1) == "ok") return false;
    std::string missing;
    const std::string why = LoadFailure(outcome, &missing);
    if (missing.empty())
        *problem = {component + "-does-not-load", "", "", why, kReinstall};
    else
        *problem = {component + "-dependency-missing", "", "", why,
                    "Reinstall the camera's software, which should bring " + missing + " with it, or install " + missing + " by itself."};
    return true;
}

// One line of what doctor found about the database or a device.
struct Finding {
    enum class Kind { kOk, kNote, kProblem } kind;
    std::string text;
    DoctorProblem problem;  // kProblem
};

struct DeviceFindings {
    std::string name;
    bool byName = false;
    bool hasPlugIn = false;
    std::string plugIn;
    std::vector<Finding> findings;
    std::string presence;  // present, absent or unknown
    std::string presenceReason;

    bool HasProblem() const {
        for (const Finding& finding : findings)
            if (finding.kind == Finding::Kind::kProblem) return true;
        return false;
    }
    // What a program shows first: a device with a problem cannot be used as
    // registered, whatever its presence.
    std::string State() const { return HasProblem() ? "problem" : presence == "present" ? "present" : "absent"; }
};

struct DoctorReport {
    bool database = false;
    bool opens = false;
    std::vector<Finding> databaseFindings;
    std::vector<DeviceFindings> devices;
    int problems = 0;
};

class Checkup {
public:
    Checkup(DWORD seconds, DoctorReport* report) : seconds_(seconds), report_(report) {}

    void Problem(std::vector<Finding>* findings, const std::string& text, DoctorProblem problem) {
        problem.what = text;
        findings->push_back(Finding{Finding::Kind::kProblem, text, problem});
        ++report_->problems;
    }
    void DeviceProblem(const std::string& text, const std::string& code, const std::string& todo,
                       const std::string& iface = std::string(), const std::string& file = std::string()) {
        Problem(&device_->findings, text, DoctorProblem{code, iface, file, text, todo});
    }
    void Ok(const std::string& text) { device_->findings.push_back(Finding{Finding::Kind::kOk, text, {}}); }
    void Note(const std::string& text) { device_->findings.push_back(Finding{Finding::Kind::kNote, text, {}}); }

    void CheckDevice(const Key& devices, const Key& interfaces, const std::string& name, const std::vector<PnpDevice>* pnp);

private:
    void CheckInterface(const Key& device, const Key& interfaces, const std::string& iface);
    // Returns the status the plug-in reports, or false when presence comes
    // from Plug and Play; `unknown` when the plug-in cannot be asked.
    bool CheckPlugIn(const std::string& name, const std::string& plugIn, DWORD* status, bool* unknown);

    DWORD seconds_;
    DoctorReport* report_;
    DeviceFindings* device_ = nullptr;
    // The key is the module path, a tab and the entry point. Results are kept for the whole run,
    // so a module that hangs costs its timeout once and not again for each interface bound to it.
    std::map<std::string, ProbeOutcome> modules_;  // one child per module and entry point
};

void Checkup::CheckInterface(const Key& device, const Key& interfaces, const std::string& iface) {
    Key entry(device.get(), iface);
    Key registered(interfaces.get(), iface);
    DWORD type = 0, moc = 0, r2 = 0;
    std::string module, entryPoint;
    if (!registered)
        DeviceProblem("interface " + iface + " is not registered", "interface-not-registered",
                      "Reinstall the camera's software: it registers the interface with the device.", iface);
    else if (!registered.Dword(db::kMOCValue, &moc) || !registered.Dword(db::kR2OValue, &r2))
        DeviceProblem("interface " + iface + " lacks its open command or context offset", "interface-incomplete",
                      "Reinstall the camera's software after removing the interface's damaged record (lensorctl uninstall).", iface);
    if (!entry.Dword(db::kModuleType, &type) || type != MODULE_TYPE_DLL) {
        DeviceProblem(iface + ": module type " + Hex(type) + " cannot be opened", "module-type-unknown", kReinstall, iface);
        return;
    }
    if (!entry.String(db::kModuleName, &module) || module.empty() || !entry.String(db::kModuleEP, &entryPoint) || entryPoint.empty()) {
        DeviceProblem(iface + ": the module path or its entry point is missing", "module-unnamed", kReinstall, iface);
        return;
    }
    if (!IsAbsolute(module))
        DeviceProblem(iface + ": module path " + module + " is not a full path: each application looks for it from its own folder",
                      "module-path-not-full", "Register the module by its full path (lensorctl install makes every path full).",
                      iface, module);
    if (IsAbsolute(module) && FileIsGone(module)) {
        DeviceProblem(iface + ": module " + module + " does not load: the file " + module + " does not exist", "module-missing",
                      "Reinstall the camera's software: its module file is gone.", iface, module);
        return;
    }
    auto cached = modules_.find(module + '\t' + entryPoint);
    if (cached == modules_.end())
        cached = modules_.emplace(module + '\t' + entryPoint, ProbeModule(module, entryPoint, seconds_ * 1000)).first;
    const ProbeOutcome& outcome = cached->second;
    DoctorProblem problem;
    if (ProbeProblem(outcome, seconds_, "module", &problem))
        DeviceProblem(iface + ": module " + module + " " + problem.what, problem.code, problem.todo, iface, module);
    else if (!outcome.Find("export") || Number(*outcome.Find("export"), 1) != "ok")
        DeviceProblem(iface + ": module " + module + " does not export " + entryPoint, "entry-point-missing",
                      "Reinstall the camera's software: the module is not the one its registration names.", iface, module);
    else
        Ok(iface + ": " + module + " loads and exports " + entryPoint);
}

bool Checkup::CheckPlugIn(const std::string& name, const std::string& plugIn, DWORD* status, bool* unknown) {
    *unknown = true;
    if (IsAbsolute(plugIn) && FileIsGone(plugIn)) {
        DeviceProblem("plug-in " + plugIn + " does not load: the file " + plugIn + " does not exist", "plugin-missing",
                      "Reinstall the camera's software: its status plug-in file is gone.", "", plugIn);
        return false;
    }
    ProbeOutcome outcome = ProbePlugIn(plugIn, name, seconds_ * 1000);
    DoctorProblem problem;
    if (ProbeProblem(outcome, seconds_, "plugin", &problem)) {
        DeviceProblem("plug-in " + plugIn + " " + problem.what, problem.code, problem.todo, "", plugIn);
        return false;
    }
    *unknown = false;
    // A block the plug-in runs past is the manager's, on its caller's stack.
    for (const auto& fact : outcome.facts)
        if (fact.size() == 3 && fact[0] == "overrun")
            DeviceProblem("plug-in " + plugIn + " " + fact[2] + " answering " + fact[1], "plugin-overruns-block", kAskMaker, "", plugIn);
    const auto* caps = outcome.Find("caps");
    if (!caps) {
        DeviceProblem("plug-in " + plugIn + " does not export " QVLENSOR_PLUGIN_ENTRY_NAME ": presence comes from Plug and Play",
                      "plugin-entry-point-missing", "Reinstall the camera's software: the plug-in is not the one its registration names.",
                      "", plugIn);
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
        DeviceProblem("plug-in " + plugIn + " fails its status query (PMSG_QUERY_STATUS answered " +
                          Hex(answer ? Code(*answer, 1) : 0) + "); the list shows the value it left, " + Hex(*status),
                      "plugin-status-fails", kAskMaker, "", plugIn);
    else
        Ok("plug-in " + plugIn + " reports status " + Hex(*status));
    return true;
}

void Checkup::CheckDevice(const Key& devices, const Key& interfaces, const std::string& name, const std::vector<PnpDevice>* pnp) {
    report_->devices.emplace_back();
    device_ = &report_->devices.back();
    device_->name = name;
    Key device(devices.get(), name);
    DWORD flags = 0;
    device_->byName = device.Dword(db::kInstallFlag, &flags) && (flags & INSTALL_FLAG_BY_NAME);
    std::vector<std::string> bound = device.Subkeys();
    if (bound.empty()) Note("no interface: the device cannot be opened");
    for (const std::string& iface : bound) CheckInterface(device, interfaces, iface);

    DWORD status = 0;
    bool unknown = false;
    device_->hasPlugIn = device.String(db::kPlugIn, &device_->plugIn);
    const bool fromPlugIn = device_->hasPlugIn && CheckPlugIn(name, device_->plugIn, &status, &unknown);
    if (device_->hasPlugIn && unknown) {
        device_->presence = "unknown";
        device_->presenceReason = "the status could not be read: its plug-in cannot be asked";
    } else if (fromPlugIn) {
        device_->presence = status == 1 ? "present" : "absent";
        device_->presenceReason = status == 1 ? "its plug-in answered 1"
                                              : "its plug-in answered the value " + std::to_string(status) + " (" + Hex(status) + ")";
    } else if (!pnp) {
        device_->presence = "absent";
        device_->presenceReason = "the status could not be read: Windows gives no list of Plug and Play devices";
    } else {
        if (const PnpDevice* trap = DriverDescriptionTrap(*pnp, name))
            DeviceProblem("the record is named after the driver description of " + trap->instanceId + ", whose device description is " +
                              DescriptionText(*trap) + ": the manager finds a device by its device description, so \"" + name +
                              "\" is listed as absent for ever",
                          "driver-description-trap", kDriverDescriptionWaysOut);
        std::string why = WhyAbsent(*pnp, name);
        device_->presence = why.empty() ? "present" : "absent";
        device_->presenceReason = why.empty() ? "a Plug and Play device with that description has its driver loaded" : why;
    }
}

DoctorReport RunCheckup(DWORD seconds) {
    DoctorReport report;
    Key root(HKEY_LOCAL_MACHINE, db::kRootPath);
    Checkup checkup(seconds, &report);
    if (!root) {
        checkup.Problem(&report.databaseFindings, kNoDatabase,
                        DoctorProblem{"no-database", "", "", kNoDatabase, "Install the cameras: run their setup programs, or lensorctl install FILE."});
        return report;
    }
    report.database = true;
    const char kReinstallAll[] = "Run the cameras' setup programs again; if that does not mend it, remove the database "
                                 "(HKLM\\Software\\Quorbis\\VidrelManager) and install the cameras afresh.";
    DWORD opened = QvLensorEntryPoint(nullptr, MSG_OPEN, nullptr);
    report.opens = opened == RES_OK;
    if (opened == RES_OK) {
        QvLensorEntryPoint(nullptr, MSG_CLOSE, nullptr);
        report.databaseFindings.push_back(Finding{Finding::Kind::kOk, "MSG_OPEN answers RES_OK", {}});
    }
    std::vector<std::string> structure = DatabaseProblems(root);
    for (const std::string& problem : structure)
        checkup.Problem(&report.databaseFindings, problem, DoctorProblem{"database-key-missing", "", "", "", kReinstallAll});
    if (opened != RES_OK && structure.empty()) {
        char scratch[16];
        checkup.Problem(&report.databaseFindings, std::string("MSG_OPEN answers ") + ResultName(opened, scratch),
                        DoctorProblem{"database-does-not-open", "", "", "", kReinstallAll});
    }

    Key devices(root.get(), db::kDevicesKey);
    Key interfaces(root.get(), db::kInterfacesKey);
    std::vector<PnpDevice> pnp;
    const bool pnpRead = ReadPnpDevices(&pnp);
    for (const std::string& name : devices.Subkeys()) checkup.CheckDevice(devices, interfaces, name, pnpRead ? &pnp : nullptr);
    return report;
}

// ---- Printing ----

void PrintFindings(const std::vector<Finding>& findings) {
    for (const Finding& finding : findings) {
        const char* label = finding.kind == Finding::Kind::kOk ? "ok" : finding.kind == Finding::Kind::kNote ? "note" : "PROBLEM";
        std::printf("  %-8s %s\n", label, finding.text.c_str());
        if (finding.kind == Finding::Kind::kProblem) std::printf("  %-8s %s\n", "to do", finding.problem.todo.c_str());
    }
}

void PrintText(const DoctorReport& report) {
    if (!report.database) {
        std::printf("%s\n%d problem(s)\n", kNoDatabase, report.problems);
        return;
    }
    std::printf("The database\n");
    PrintFindings(report.databaseFindings);
    for (const DeviceFindings& device : report.devices) {
        std::printf("%s\n", device.name.c_str());
        PrintFindings(device.findings);
        std::printf("  %-8s %s\n", device.presence.c_str(), device.presenceReason.c_str());
    }
    std::printf("%d problem(s)\n", report.problems);
}

void JsonFindings(JsonWriter* json, const std::vector<Finding>& findings, Finding::Kind kind) {
    json->Array();
    for (const Finding& finding : findings) {
        if (finding.kind != kind) continue;
        if (kind != Finding::Kind::kProblem) {
            json->String(finding.text);
            continue;
        }
        const DoctorProblem& problem = finding.problem;
        json->Object()
            .Field("code", problem.code)
            .OptionalField("interface", !problem.iface.empty(), problem.iface)
            .OptionalField("file", !problem.file.empty(), problem.file)
            .Field("what", problem.what)
            .Field("todo", problem.todo)
            .End();
    }
    json->End();
}

std::string Json(const DoctorReport& report) {
    JsonWriter json;
    json.Object().Field("tool", "lensorctl").Field("command", "doctor").Field("formatVersion", 1);
    json.Key("database").Object().Field("exists", report.database).Field("opens", report.opens);
    json.Key("problems");
    JsonFindings(&json, report.databaseFindings, Finding::Kind::kProblem);
    json.End();
    json.Key("devices").Array();
    for (const DeviceFindings& device : report.devices) {
        json.Object()
            .Field("name", device.name)
            .Field("state", device.State())
            .Field("presence", device.presence)
            .Field("presenceReason", device.presenceReason)
            .Field("registeredBy", device.byName ? "name" : "search")
            .OptionalField("plugIn", device.hasPlugIn, device.plugIn);
        json.Key("problems");
        JsonFindings(&json, device.findings, Finding::Kind::kProblem);
        json.Key("notes");
        JsonFindings(&json, device.findings, Finding::Kind::kNote);
        json.Key("passed");
        JsonFindings(&json, device.findings, Finding::Kind::kOk);
        json.End();
    }
    json.End();
    json.Field("deviceCount", static_cast<unsigned>(report.devices.size())).Field("problemCount", report.problems);
    json.End();
    return json.Text();
}

std::string Csv(const DoctorReport& report) {
    CsvWriter csv({"device", "state", "presence", "presenceReason", "code", "interface", "file", "what", "todo"});
    for (const Finding& finding : report.databaseFindings)
        if (finding.kind == Finding::Kind::kProblem)
            csv.Row({"", "problem", "", "", finding.problem.code, "", "", finding.problem.what, finding.problem.todo});
    for (const DeviceFindings& device : report.devices) {
        bool any = false;
        for (const Finding& finding : device.findings) {
            if (finding.kind != Finding::Kind::kProblem) continue;
            const DoctorProblem& problem = finding.problem;
            csv.Row({device.name, device.State(), device.presence, device.presenceReason, problem.code, problem.iface,
                     problem.file, problem.what, problem.todo});
            any = true;
        }
        if (!any) csv.Row({device.name, device.State(), device.presence, device.presenceReason});
    }
    return csv.Text();
}

}  // namespace

const char kDriverDescriptionWaysOut[] =
    "Give the driver and the device one description in the INF, or register the device by name under its device "
    "description, or give it a status plug-in.";

int Doctor(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    OutputFormat format;
    std::string error;
    if (!TakeFormat("doctor", &args, &format, "text, json, csv", &error)) return Usage(error);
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
    const DoctorReport report = RunCheckup(seconds);
    if (format == OutputFormat::kJson) WriteOutput(Json(report));
    else if (format == OutputFormat::kCsv) WriteOutput(Csv(report));
    else PrintText(report);
    return report.problems == 0 ? kExitOk : kExitFailed;
}
