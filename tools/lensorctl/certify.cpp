// certify: runs a module or a status plug-in through the manager, one check
// per child process with a time bound each, and reports every check by name,
// for people and, one line each, for programs.
#include "lensorctl/certify.h"

#include <cstdio>
#include <cstring>

#include "QvLensor.h"
#include "common/result_names.h"
#include "lensorctl/database_watch.h"
#include "lensorctl/lensorctl.h"
#include "lensorctl/output_format.h"
#include "lensorctl/probe.h"
#include "lensorctl/windows_error.h"

namespace {

constexpr DWORD kDefaultSeconds = 10;
constexpr size_t kReasonsListed = 10;

struct CheckEntry {
    const char* kind;
    const char* name;
    const char* rule;
    // The check calls the entry point, which is only safe once it is found
    // and known to be stdcall: a call of any other leaves the caller's stack
    // wrong, and whatever fails after it is that fault again.
    bool callsEntry = true;
    // The check needs an open command the module accepts.
    bool needsOpen = false;
};

const CheckEntry kChecks[] = {
    {"module", "export", "the DLL loads, exports its entry point, and the manager opens an interface of it"},
    {"module", "stdcall", "the entry point is stdcall: the stack is balanced after a call"},
    {"module", "open-command", "the open command reads the device name and stores a context; the next message is answered"},
    {"module", "second-open", "a second open command on a handle stores a new context when it succeeds", true, true},
    {"module", "failed-open", "after a failed open command the earlier context still serves", true, true},
    {"module", "unknown-message", "messages the module does not know are answered without a fault", true, true},
    {"module", "several-handles", "several handles at once keep separate contexts", true, true},
    {"module", "threads", "calls from several threads at once end without a fault or a hang", true, true},
    {"module", "close", "MSG_CLOSE_INTERFACE leaves no thread, window, handle, process or module reference behind", true, true},
    {"module", "dllmain-manager", "loading and unloading do not call the manager from DllMain", false},
    {"module", "dllmain-time", "loading and unloading do not block", false},
    {"plugin", "export", "the DLL loads and exports " QVLENSOR_PLUGIN_ENTRY_NAME},
    {"plugin", "stdcall", "the entry point is stdcall: the stack is balanced after a call"},
    {"plugin", "caps", "PMSG_QUERY_CAPS with the manager's zeroed 208-byte block answers 0 and declares status support"},
    {"plugin", "status", "PMSG_QUERY_STATUS answers 0 for the device by any spelling, and the manager reports its value"},
    {"plugin", "release", "nothing is left behind once the manager has released the plug-in"},
    {"plugin", "dllmain-manager", "loading and unloading do not call the manager from DllMain", false},
    {"plugin", "dllmain-time", "loading and unloading do not block", false},
};

const char kDatabaseRule[] = "no check changes the database outside the scratch registration";

// Set by the console handler, which Windows runs on a thread of its own, and read by Certify
// between checks; volatile makes the loop read it anew. Nothing sets it back to 0, so one
// interrupt skips the checks that remain.
volatile LONG g_interrupted = 0;

// Ctrl+C ends the check that runs (its child has the console too); the
// certifier runs no further check and lives on to remove its registration.
BOOL WINAPI OnInterrupt(DWORD) {
    g_interrupted = 1;
    // TRUE says the event is dealt with, so Windows does not go on to the default handler, which
    // would end the process before the scratch registration is removed.
    return TRUE;
}

// What the child was doing, from its last stage fact.
std::string StageWords(const std::string& stage) {
    if (stage.empty()) return "starting";
    if (stage == "load") return "loading the DLL (its DllMain)";
    if (stage == "unload") return "unloading the DLL (its DllMain)";
    if (stage == "call") return "calling the entry point directly";
    if (stage == "caps") return "PMSG_QUERY_CAPS, called directly";
    if (stage == "status") return "PMSG_QUERY_STATUS, called directly";
    return stage;
}

// A reason once, counted when it comes again; beyond the listed ones counted only.
void AddReason(CheckResult* result, const std::string& reason) {
    for (auto& listed : result->reasons)
        if (listed.first == reason) {
            ++listed.second;
            return;
        }
    if (result->reasons.size() < kReasonsListed) result->reasons.emplace_back(reason, 1);
    else ++result->moreReasons;
}

CheckResult RunCheck(const CertifySubject& subject, const CheckEntry& check, DWORD seconds, std::string* refusal) {
    CheckResult result;
    result.name = check.name;
    result.rule = check.rule;
    ProbeOutcome outcome = RunProbe(subject.Arguments(check.name), seconds * 1000);
    for (const auto& fact : outcome.facts) {
        if (fact.size() == 3 && fact[0] == "value") result.values.emplace_back(fact[1], fact[2]);
        if (fact.size() == 2 && fact[0] == "fail") AddReason(&result, fact[1]);
        if (fact.size() == 2 && fact[0] == "refused" && refusal->empty()) *refusal = fact[1];
    }
    switch (outcome.end) {
    case ProbeOutcome::End::kNotStarted:
        AddReason(&result, "cannot start a child process (" + WindowsError(outcome.startError) + ")");
        break;
    case ProbeOutcome::End::kHung:
        AddReason(&result, "did not end within " + std::to_string(seconds) + " s, while " + StageWords(outcome.stage));
        break;
    case ProbeOutcome::End::kFaulted: {
        const auto* fault = outcome.Find("fault");
        DWORD code = fault && fault->size() > 1 ? std::strtoul((*fault)[1].c_str(), nullptr, 0) : outcome.exitCode;
        std::string name = ExceptionName(code);
        AddReason(&result, "exception " + Hex(code) + (name.empty() ? "" : " (" + name + ")") +
                               (fault && fault->size() > 2 ? " at " + (*fault)[2] : "") + " ended the process, while " +
                               StageWords(outcome.stage));
        break;
    }
    case ProbeOutcome::End::kFinished:
        if (!outcome.done)
            AddReason(&result, "the check's process ended (exit code " + Hex(outcome.exitCode) + ") before the check was done, while " +
                                   StageWords(outcome.stage) + ": something in the process ended it (ExitProcess or TerminateProcess), which a module must never do");
        break;
    }
    result.output = outcome.output;
    result.errors = outcome.errors;
    result.verdict = result.reasons.empty() ? CheckResult::Verdict::kPass : CheckResult::Verdict::kFail;
    return result;
}

CheckResult Skipped(const CheckEntry& check, const std::string& reason) {
    CheckResult skipped;
    skipped.name = check.name;
    skipped.rule = check.rule;
    skipped.verdict = CheckResult::Verdict::kSkip;
    skipped.reasons.emplace_back(reason, 1);
    return skipped;
}

// The database check: every change seen around the others, with the checks
// it came with, and whether it was put back.
CheckResult DatabaseResult(const DatabaseWatch& watch) {
    CheckResult result;
    result.name = "database";
    result.rule = kDatabaseRule;
    int notPutBack = 0;
    for (const DatabaseFinding& finding : watch.findings()) {
        std::string during;
        for (size_t i = 0; i < finding.checks.size(); ++i) during += (i ? ", " : "") + finding.checks[i];
        const std::string after = finding.notPutBack.empty()
                                      ? (finding.checks.size() > 1 ? "; put back each time" : "; put back")
                                      : "; could not be put back after " + finding.notPutBack;
        notPutBack += finding.notPutBack.empty() ? 0 : 1;
        AddReason(&result, finding.change + " (during " + during + ")" + after);
    }
    result.values.emplace_back("checks-watched", std::to_string(watch.checks()));
    result.values.emplace_back("changes", std::to_string(watch.findings().size()));
    if (notPutBack) result.values.emplace_back("not-put-back", std::to_string(notPutBack));
    result.verdict = result.reasons.empty() ? CheckResult::Verdict::kPass : CheckResult::Verdict::kFail;
    return result;
}

// A value as the summary line carries it: quoted when it holds a space.
std::string Field(const std::string& value) {
    if (value.find_first_of(" \t\"") == std::string::npos && !value.empty()) return value;
    std::string quoted = "\"";
    for (char c : value) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    return quoted + "\"";
}

constexpr size_t kLinesShown = 3;
constexpr size_t kLineWidth = 100;

// What a module wrote, as the report shows it: its size, and its first lines,
// each cut, with what cannot be printed as \xNN.
void PrintCaptured(const char* what, const CapturedOutput& captured) {
    if (captured.bytes == 0) return;
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < captured.text.size() && lines.size() <= kLinesShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(captured.text[i]);
        if (c == '\n') {
            lines.emplace_back();
            continue;
        }
        if (c == '\r' || lines.back().size() > kLineWidth) continue;
        char escaped[8];
        wsprintfA(escaped, "\\x%02X", c);
        lines.back() += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(escaped);
        if (lines.back().size() > kLineWidth) lines.back() = lines.back().substr(0, kLineWidth) + "...";
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    if (lines.empty()) {
        std::printf("        %-16s %s (%lu bytes): only line ends\n", "", what, static_cast<unsigned long>(captured.bytes));
        return;
    }
    if (lines.size() > kLinesShown) lines.resize(kLinesShown);
    const bool whole = captured.bytes == captured.text.size() && captured.text.find('\n') >= captured.text.size() - 1 &&
                       lines.size() == 1 && lines[0].find("...") == std::string::npos;
    if (whole) {
        std::printf("        %-16s %s (%lu bytes): %s\n", "", what, static_cast<unsigned long>(captured.bytes), lines[0].c_str());
        return;
    }
    std::printf("        %-16s %s (%lu bytes, the first %s shown):\n", "", what, static_cast<unsigned long>(captured.bytes),
                lines.size() == 1 ? "line" : (std::to_string(lines.size()) + " lines").c_str());
    for (const std::string& line : lines) std::printf("        %-16s   %s\n", "", line.c_str());
}

// What the module wrote, on one handle, in the checks that showed it: the
// same again is not shown again.
class ShownOutput {
public:
    void Print(const char* what, const CapturedOutput& now, const std::string& check) {
        if (now.bytes == 0) return;
        for (const auto& [earlier, captured] : shown_)
            if (captured.bytes == now.bytes && captured.text == now.text) {
                std::printf("        %-16s %s (%lu bytes): as in check %s\n", "", what, static_cast<unsigned long>(now.bytes),
                            earlier.c_str());
                return;
            }
        PrintCaptured(what, now);
        shown_.emplace_back(check, now);
    }

private:
    std::vector<std::pair<std::string, CapturedOutput>> shown_;
};

void PrintHuman(const CheckResult& result, ShownOutput* output, ShownOutput* errors) {
    std::printf("  %-4s  %-16s %s\n", result.verdict == CheckResult::Verdict::kFail ? "FAIL" : VerdictName(result.verdict),
                result.name.c_str(), result.rule.c_str());
    for (const auto& reason : result.reasons)
        std::printf("        %-16s %s%s\n", "", reason.first.c_str(),
                    reason.second > 1 ? (" (" + std::to_string(reason.second) + " times)").c_str() : "");
    if (result.moreReasons) std::printf("        %-16s ... and %d more like these\n", "", result.moreReasons);
    std::string values;
    for (const auto& value : result.values) values += (values.empty() ? "" : "  ") + value.first + "=" + value.second;
    if (!values.empty()) std::printf("        %-16s seen: %s\n", "", values.c_str());
    output->Print("standard output", result.output, result.name);
    errors->Print("standard error", result.errors, result.name);
}

std::string MachineLine(const CheckResult& result) {
    std::string line = std::string("check ") + result.name + " " + VerdictName(result.verdict);
    for (const auto& value : result.values) line += " " + value.first + "=" + Field(value.second);
    if (!result.reasons.empty()) line += " reason=" + Field(result.reasons.front().first);
    return line;
}

// ---- The scratch registration ----

// A module or plug-in given as a file is registered for the run under names
// of its own (an interface and a device that name this process), through the
// manager as a setup program would, and removed again after. When the
// database held nothing before, removing the last interface deletes it
// again, as it was.
class ScratchRegistration {
public:
    ~ScratchRegistration() { Remove(); }

    bool Register(CertifySubject* s) {
        const std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
        s->iface = "QvLensorCertify-" + tag;
        s->device = "QvLensor Certify " + tag;
        Key root(HKEY_LOCAL_MACHINE, db::kRootPath);
        if (root && Key(root.get(), db::kInterfacesKey) && Key(root.get(), db::kInterfacesKey).Subkeys().empty()) {
            problem_ = "the database holds no interface: the removal of the scratch registration would delete it";
            return false;
        }
        std::vector<BYTE> interfaceBlock(sizeof(InterfaceRegistrationBlock) + sizeof(InterfaceEntry), 0);
        auto* interfaces = reinterpret_cast<InterfaceRegistrationBlock*>(interfaceBlock.data());
        interfaces->version = DATABASE_VERSION;
        interfaces->count = 1;
        auto* entry = reinterpret_cast<InterfaceEntry*>(interfaces + 1);
        lstrcpynA(entry->name, s->iface.c_str(), sizeof(entry->name));
        entry->deviceNameOffset = s->nameOffset;
        entry->contextOffset = s->contextOffset;
        entry->openCommand = s->kind == "module" ? s->openCommand : 0x1000;

        const bool module = s->kind == "module";
        std::vector<BYTE> deviceBlock(sizeof(DeviceRegistrationBlock) + (module ? sizeof(ModuleEntry) : 0), 0);
        auto* device = reinterpret_cast<DeviceRegistrationBlock*>(deviceBlock.data());
        device->version = DATABASE_VERSION;
        device->flags = INSTALL_FLAG_BY_NAME | (module ? 0 : INSTALL_FLAG_PLUGIN);
        lstrcpynA(device->deviceName, s->device.c_str(), sizeof(device->deviceName));
        if (!module) lstrcpynA(device->plugInPath, s->path.c_str(), sizeof(device->plugInPath));
        device->count = module ? 1 : 0;
        if (module) {
            auto* binding = reinterpret_cast<ModuleEntry*>(device + 1);
            lstrcpynA(binding->interfaceName, s->iface.c_str(), sizeof(binding->interfaceName));
            binding->moduleType = MODULE_TYPE_DLL;
            lstrcpynA(binding->moduleName, s->path.c_str(), sizeof(binding->moduleName));
            lstrcpynA(binding->entryPointName, s->entryPoint.c_str(), sizeof(binding->entryPointName));
        }
        DWORD result = QvLensorInstallEntryPoint(IMSG_BEGIN_INSTALL, nullptr);
        if (result != RES_OK) return Refused("IMSG_BEGIN_INSTALL", result);
        begun_ = true;
        result = QvLensorInstallEntryPoint(IMSG_REGISTER_INTERFACES, interfaceBlock.data());
        if (result != RES_OK) return Refused("IMSG_REGISTER_INTERFACES", result);
        iface_ = s->iface;
        result = QvLensorInstallEntryPoint(IMSG_REGISTER_DEVICE, deviceBlock.data());
        if (result != RES_OK) return Refused("IMSG_REGISTER_DEVICE", result);
        device_ = s->device;
        QvLensorInstallEntryPoint(IMSG_END_INSTALL, nullptr);
        begun_ = false;
        return true;
    }

    const std::string& problem() const { return problem_; }

    // Takes the device out first, then the interface. It clears what it has undone, so the second
    // call, made by the destructor, sends nothing to the manager.
    void Remove() {
        // After a complete Register the installation is closed, so a new one is begun. After a
        // refusal halfway begun_ is still true and the open one is used.
        if (!begun_ && (!iface_.empty() || !device_.empty())) begun_ = QvLensorInstallEntryPoint(IMSG_BEGIN_INSTALL, nullptr) == RES_OK;
        if (!device_.empty()) {
            DeviceUnregistrationBlock block = {};
            block.version = DATABASE_VERSION;
            lstrcpynA(block.deviceName, device_.c_str(), sizeof(block.deviceName));
            QvLensorInstallEntryPoint(IMSG_UNREGISTER_DEVICE, &block);
        }
        if (!iface_.empty()) {
            std::vector<BYTE> names(sizeof(InterfaceRegistrationBlock) + sizeof(InterfaceEntry), 0);
            auto* head = reinterpret_cast<InterfaceRegistrationBlock*>(names.data());
            head->version = DATABASE_VERSION;
            head->count = 1;
            lstrcpynA(reinterpret_cast<InterfaceEntry*>(head + 1)->name, iface_.c_str(), QV_INTERFACE_NAME_LEN);
            QvLensorInstallEntryPoint(IMSG_UNREGISTER_INTERFACES, names.data());
        }
        if (begun_) QvLensorInstallEntryPoint(IMSG_END_INSTALL, nullptr);
        begun_ = false;
        iface_.clear();
        device_.clear();
    }

private:
    bool Refused(const char* message, DWORD result) {
        char scratch[16];
        problem_ = std::string(message) + " answered " + ResultName(result, scratch);
        return false;
    }

    bool begun_ = false;
    std::string iface_, device_, problem_;
};

// ---- Arguments ----

// Bytes in hexadecimal, two digits each.
bool IsHex(const std::string& text) {
    return text.size() % 2 == 0 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// A number as install files write them: decimal, or hexadecimal after 0x.
bool ParseNumber(const std::string& text, DWORD* value) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Ten characters are 0x and eight digits, the most that 32 bits hold: 0xFFFFFFFF passes,
        // and 0x100000000, with eleven, is refused before strtoul could cap it.
        if (text.size() > 10 || text.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos) return false;
        *value = std::strtoul(text.c_str() + 2, nullptr, 16);
        return true;
    }
    return ParseCount(text, 0, 0xFFFFFFFF, value);
}

std::string FullPath(const std::string& path) {
    char full[MAX_PATH];
    char* file = nullptr;
    DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, &file);
    // When the buffer is too small, GetFullPathNameA returns the size it needs, which is not below
    // MAX_PATH. The path is then kept as it was given, as it is when the call fails.
    return length > 0 && length < MAX_PATH ? std::string(full) : path;
}

// A block whose first 32-bit field holds the block's length, the rest zero:
// what most protocols' open commands accept, and the sample's does.
std::string SizedBlock(const CertifySubject& s) {
    // The length is written lowest byte first, as x86 stores it. With the name at 4 and the
    // context at 0 the block is 264 bytes (0x108), which gives 08010000.
    const DWORD length = s.OpenBlockLength();
    char text[16];
    wsprintfA(text, "%02X%02X%02X%02X", length & 0xFF, (length >> 8) & 0xFF, (length >> 16) & 0xFF, length >> 24);
    return text;
}

// The registered device's binding of `iface` and the interface's numbers.
bool ReadRegistered(CertifySubject* s, std::string* problem) {
    Key root(HKEY_LOCAL_MACHINE, db::kRootPath);
    Key device(root.get(), "Devices\\" + s->device);
    if (!device) {
        *problem = "no device \"" + s->device + "\" is registered";
        return false;
    }
    if (s->kind == "plugin") {
        if (!device.String(db::kPlugIn, &s->path)) *problem = "device \"" + s->device + "\" names no plug-in";
        return problem->empty();
    }
    Key binding(device.get(), s->iface);
    Key registered(root.get(), "Interfaces\\" + s->iface);
    if (!binding || !registered) {
        *problem = "device \"" + s->device + "\" has no registered interface \"" + s->iface + "\"";
        return false;
    }
    registered.Dword(db::kR1OValue, &s->nameOffset);
    if (!registered.Dword(db::kR2OValue, &s->contextOffset) || !registered.Dword(db::kMOCValue, &s->openCommand) ||
        !binding.String(db::kModuleName, &s->path) || !binding.String(db::kModuleEP, &s->entryPoint)) {
        *problem = "the registration of \"" + s->device + "\" with \"" + s->iface + "\" is incomplete ('lensorctl doctor' says why)";
        return false;
    }
    return true;
}

}  // namespace

const char* VerdictName(CheckResult::Verdict verdict) {
    switch (verdict) {
    case CheckResult::Verdict::kPass: return "pass";
    case CheckResult::Verdict::kFail: return "fail";
    case CheckResult::Verdict::kSkip: return "skip";
    }
    return "fail";
}

void JsonCaptured(JsonWriter* json, const char* name, const CapturedOutput& captured) {
    json->Key(name).Object().Field("bytes", captured.bytes).Field("text", captured.text).Field("cut", captured.bytes > captured.text.size()).End();
}

// The run for programs: the subject, every check with its reasons, values
// and what the module wrote, and the counts; `error` when nothing could run.
std::string CertifyJson(const CertifySubject& subject, bool scratch, DWORD seconds, const std::vector<CheckResult>& results,
                        const std::string& error) {
    const bool module = subject.kind == "module";
    JsonWriter json;
    json.Object().Field("tool", "lensorctl").Field("command", "certify").Field("formatVersion", 1);
    json.Key("subject")
        .Object()
        .Field("kind", subject.kind)
        .Field("path", subject.path)
        .Field("entryPoint", subject.entryPoint)
        .Field("device", subject.device)
        .OptionalField("interface", module, subject.iface)
        .Field("scratchRegistration", scratch);
    if (module)
        json.Field("openCommand", subject.openCommand).Field("deviceNameOffset", subject.nameOffset).Field("contextOffset", subject.contextOffset);
    json.End();
    json.Field("timeoutSeconds", seconds).OptionalField("error", !error.empty(), error);
    int failed = 0, skipped = 0;
    json.Key("checks").Array();
    for (const CheckResult& result : results) {
        failed += result.verdict == CheckResult::Verdict::kFail ? 1 : 0;
        skipped += result.verdict == CheckResult::Verdict::kSkip ? 1 : 0;
        json.Object().Field("name", result.name).Field("result", VerdictName(result.verdict)).Field("rule", result.rule);
        json.Key("reasons").Array();
        for (const auto& reason : result.reasons) json.Object().Field("text", reason.first).Field("times", reason.second).End();
        json.End().Field("moreReasons", result.moreReasons);
        json.Key("values").Object();
        for (const auto& value : result.values) json.Field(value.first.c_str(), value.second);
        json.End();
        JsonCaptured(&json, "output", result.output);
        JsonCaptured(&json, "errors", result.errors);
        json.End();
    }
    json.End();
    json.Field("passed", static_cast<int>(results.size()) - failed - skipped).Field("failed", failed).Field("skipped", skipped);
    return json.End().Text();
}

int Certify(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = arguments;
    OutputFormat format;
    std::string formatError;
    if (!TakeFormat("certify", &args, &format, "text, json", &formatError)) return Usage(formatError);
    const bool text = format == OutputFormat::kText;
    if (args.empty() || (args[0] != "module" && args[0] != "plugin"))
        return Usage("certify: say what to certify: 'module' or 'plugin'");
    CertifySubject subject;
    subject.kind = args[0];
    DWORD seconds = kDefaultSeconds;
    std::vector<std::string> positional;
    bool openCommand = false, contextOffset = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const bool takesValue = arg == "--device" || arg == "--interface" || arg == "--open-command" || arg == "--name-offset" ||
                                arg == "--context-offset" || arg == "--open-block" || arg == "--failing-block" || arg == "--timeout";
        if (!takesValue) {
            if (arg.rfind("--", 0) == 0) return Usage("certify: unexpected argument " + arg);
            positional.push_back(arg);
            continue;
        }
        if (i + 1 == args.size()) return Usage("certify: " + arg + " needs a value");
        const std::string& value = args[++i];
        DWORD number = 0;
        if (arg == "--device") subject.device = value;
        else if (arg == "--interface") subject.iface = value;
        else if (arg == "--timeout") {
            if (!ParseCount(value, 1, 3600, &seconds)) return Usage("certify: --timeout '" + value + "' is not a number of seconds (1 to 3600)");
        } else if (arg == "--open-block" || arg == "--failing-block") {
            if (!IsHex(value)) return Usage("certify: " + arg + " '" + value + "' is not bytes in hexadecimal (two digits a byte)");
            (arg == "--open-block" ? subject.openBlock : subject.failingBlock) = value.empty() ? "00" : value;
        } else {
            if (!ParseNumber(value, &number)) return Usage("certify: " + arg + " '" + value + "' is not a number");
            if (arg == "--open-command") subject.openCommand = number, openCommand = true;
            else if (arg == "--name-offset") subject.nameOffset = number;
            else subject.contextOffset = number, contextOffset = true;
        }
    }
    const bool registered = !subject.device.empty() && positional.empty();
    const bool module = subject.kind == "module";
    ScratchRegistration scratch;
    if (registered) {
        if (module && subject.iface.empty()) return Usage("certify module: --device needs --interface");
        std::string problem;
        if (!ReadRegistered(&subject, &problem)) {
            std::fprintf(stderr, "lensorctl: %s\n", problem.c_str());
            return kExitFailed;
        }
    } else {
        if (positional.size() != (module ? 2u : 1u))
            return Usage(module ? "certify module: give DLL ENTRY_POINT --open-command N --context-offset N, or --device and --interface"
                                : "certify plugin: give DLL, or --device");
        if (module && (!openCommand || !contextOffset)) return Usage("certify module: a DLL needs --open-command and --context-offset");
        subject.path = FullPath(positional[0]);
        subject.entryPoint = module ? positional[1] : QVLENSOR_PLUGIN_ENTRY_NAME;
        if (subject.path.size() >= QV_INTERFACE_NAME_LEN)
            return Usage("certify: the DLL's full path " + subject.path + " is longer than the 127 characters a registration holds");
        if (!scratch.Register(&subject)) {
            const std::string refused = "the scratch registration is refused: " + scratch.problem() + ". Nothing was run.";
            if (text) std::printf("Cannot certify: %s\n", refused.c_str());
            else WriteOutput(CertifyJson(subject, true, seconds, {}, refused));
            return kExitFailed;
        }
    }
    if (!module) subject.entryPoint = QVLENSOR_PLUGIN_ENTRY_NAME;
    if (subject.openBlock.empty()) subject.openBlock = SizedBlock(subject);
    if (subject.failingBlock.empty()) subject.failingBlock = "00";
    SetConsoleCtrlHandler(OnInterrupt, TRUE);

    if (text) std::printf("Certifying %s %s\n", module ? "module" : "plug-in", subject.path.c_str());
    if (text && module)
        std::printf("  entry point %s; open command %s, device name at %lu, context at %lu\n", subject.entryPoint.c_str(),
                    Hex(subject.openCommand).c_str(), static_cast<unsigned long>(subject.nameOffset),
                    static_cast<unsigned long>(subject.contextOffset));
    if (text) std::printf("  through the manager as device \"%s\"%s%s%s, each check in a child process ended after %lu s\n\n",
                subject.device.c_str(), module ? ", interface \"" : "", module ? subject.iface.c_str() : "", module ? "\"" : "",
                static_cast<unsigned long>(seconds));
    std::vector<CheckResult> results;
    ShownOutput shownOutput, shownErrors;
    std::string blocker;  // the first failed check that the entry point's calls need
    std::string refusal;  // the module's answer to an open command's block it refused
    DatabaseWatch database(registered ? std::string() : subject.iface, registered ? std::string() : subject.device);
    for (const CheckEntry& check : kChecks) {
        if (subject.kind != check.kind) continue;
        if (g_interrupted) {
            results.push_back(Skipped(check, "not run: interrupted (Ctrl+C)"));
        } else if (check.callsEntry && !blocker.empty()) {
            results.push_back(Skipped(check, "not run: the entry point cannot be called safely (check " + blocker + " failed)"));
        } else if (check.needsOpen && !refusal.empty()) {
            results.push_back(Skipped(check, "not run: the module refused the open command's block (it answered " + refusal +
                                                 "; see open-command)"));
        } else {
            database.Before();
            results.push_back(RunCheck(subject, check, seconds, &refusal));
            database.After(check.name);
            const std::string name = check.name;
            if (results.back().verdict == CheckResult::Verdict::kFail && (name == "export" || name == "stdcall")) blocker = name;
        }
        if (text) PrintHuman(results.back(), &shownOutput, &shownErrors);
    }
    results.push_back(DatabaseResult(database));
    if (text) PrintHuman(results.back(), &shownOutput, &shownErrors);
    scratch.Remove();
    SetConsoleCtrlHandler(OnInterrupt, FALSE);
    int failed = 0, skipped = 0;
    for (const CheckResult& result : results) {
        failed += result.verdict == CheckResult::Verdict::kFail ? 1 : 0;
        skipped += result.verdict == CheckResult::Verdict::kSkip ? 1 : 0;
    }
    if (!text) {
        WriteOutput(CertifyJson(subject, !registered, seconds, results, std::string()));
        return failed == 0 && skipped == 0 ? kExitOk : kExitFailed;
    }
    std::printf("\n%d check(s): %d passed, %d failed", static_cast<int>(results.size()),
                static_cast<int>(results.size()) - failed - skipped, failed);
    if (skipped) std::printf(", %d not run", skipped);
    std::printf("\n\n");
    for (const CheckResult& result : results) std::printf("%s\n", MachineLine(result).c_str());
    return failed == 0 && skipped == 0 ? kExitOk : kExitFailed;
}
