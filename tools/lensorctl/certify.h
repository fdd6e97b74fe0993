// certify: a camera module or a status plug-in run through the manager's
// contract, one check per child process (lensorctl --probe certify ...), each
// ended after its time bound, so that a fault or a hang fails that check and
// the certifier goes on.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "lensorctl/probe.h"

// What is certified, as the child needs it. For a module given as a file the
// device and interface are a scratch registration made for the run.
struct CertifySubject {
    std::string kind;        // "module" or "plugin"
    std::string path;        // the DLL, a full path
    std::string entryPoint;  // the module's export; QvLensorPlugInEntryPoint for a plug-in
    std::string device;      // the registered device the manager opens or asks about
    std::string iface;       // the interface (modules)
    DWORD openCommand = 0, nameOffset = 4, contextOffset = 0;
    std::string openBlock;     // hex bytes of a block the module accepts (before the name and context)
    std::string failingBlock;  // hex bytes of a block the module refuses

    // The length of the open command's block: room for the device name and
    // the context, and at least what the manager probes before the call.
    DWORD OpenBlockLength() const;
    std::vector<std::string> Arguments(const std::string& check) const;
    static bool Parse(const std::vector<std::string>& args, CertifySubject* subject, std::string* check);
};

// What one check found, as every report of certify gives it.
struct CheckResult {
    enum class Verdict { kPass, kFail, kSkip };
    std::string name;  // "open-command"
    std::string rule;  // the rule it checks, in words
    Verdict verdict = Verdict::kPass;
    // Why it failed or was not run, each once, with how often it was seen.
    std::vector<std::pair<std::string, int>> reasons;
    int moreReasons = 0;  // failures seen beyond those listed
    std::vector<std::pair<std::string, std::string>> values;  // what it saw
    // What the module wrote to the check's process's standard output and
    // error (empty for the checks that run no process).
    CapturedOutput output, errors;
};

const char* VerdictName(CheckResult::Verdict verdict);  // "pass", "fail", "skip"

// The child's side: `lensorctl --probe certify CHECK FIELDS...`. Writes
// `value KEY VALUE` and `fail REASON` facts, `refused CODE` when the module
// refuses the open command's block, and `done` at its end.
int RunCertifyChild(const std::vector<std::string>& args);

int Certify(const std::vector<std::string>& args);
