// Modules and plug-ins loaded for real, each in a child process of its own
// (lensorctl started again with --probe), so that a fault, a hang or a crash
// in one is that component's problem and the caller goes on.
//
// The child writes one line per fact, its fields separated by tabs:
//   stage <what it is about to do: load, export, caps, status, unload>
//   load ok | load error <code>
//   missing <needed by> <dll>              a DLL it needs cannot be found
//   unloadable <needed by> <code> <dll>    a DLL it needs is there but does not load
//   missing-function <dll> <function>      a function it needs is not exported
//   export ok | export none
//   caps <result> <status support field>
//   status <result> <value>
//   fault <exception code> <address>
//   done
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

struct ProbeOutcome {
    enum class End { kFinished, kFaulted, kHung, kNotStarted } end = End::kNotStarted;
    DWORD exitCode = 0;
    DWORD startError = 0;  // kNotStarted
    std::vector<std::vector<std::string>> facts;
    std::string stage;     // the last stage the child reached

    // The fields after `name` of the first fact of that name; null when absent.
    const std::vector<std::string>* Find(const std::string& name) const;
};

// Loads the module at `path` and looks up `entryPoint` in a child process;
// ends it after `timeoutMs`.
ProbeOutcome ProbeModule(const std::string& path, const std::string& entryPoint, DWORD timeoutMs);

// Loads the plug-in at `path` in a child process, asks its capabilities and,
// when it reports status, the status of `device`; ends it after `timeoutMs`.
ProbeOutcome ProbePlugIn(const std::string& path, const std::string& device, DWORD timeoutMs);

// Runs `lensorctl --probe ARGS...` and collects its facts; ends it after
// `timeoutMs`.
ProbeOutcome RunProbe(const std::vector<std::string>& args, DWORD timeoutMs);

// The child's side: writes one fact, its fields separated by tabs, straight
// to the standard output. Safe from several threads: one write per line.
void ProbeFact(std::initializer_list<std::string> fields);

// The child's side: `lensorctl --probe module PATH ENTRY_POINT` or
// `lensorctl --probe plugin PATH DEVICE`, or a certification check
// (`lensorctl --probe certify ...`, certify.h). Returns the exit code.
int RunProbeChild(const std::vector<std::string>& args);

// What an exception code is, in words ("access violation"), or empty.
std::string ExceptionName(DWORD code);
