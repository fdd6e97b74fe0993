// Modules and plug-ins loaded for real, each in a child process of its own
// (lensorctl started again with --probe), so that a fault, a hang or a crash
// in one is that component's problem and the caller goes on.
//
// The child writes its facts on a pipe of their own, whose handle it reads
// from its standard input before it loads anything, so that what a module
// writes to the process's standard output or error is never taken for one;
// the parent captures those two apart, as the module's own output. The last
// fact carries a token the parent made for this one run: a child that ends
// without it did not reach its end, whatever it wrote and whatever its exit
// code. One line per fact, its fields separated by tabs:
//   stage <what it is about to do: load, export, caps, status, unload>
//   load ok | load error <code>
//   missing <needed by> <dll>              a DLL it needs cannot be found
//   unloadable <needed by> <code> <dll>    a DLL it needs is there but does not load
//   missing-function <dll> <function>      a function it needs is not exported
//   export ok | export none
//   caps <result> <status support field>
//   overrun <message> <what it did: "writes past the 208-byte caps block (...)">
//   status <result> <value>
//   fault <exception code> <address>
//   done <the run's token>
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

// What a child wrote to one of its standard handles: the start of it, and
// how many bytes in all.
struct CapturedOutput {
    static constexpr size_t kKept = 64 * 1024;
    std::string text;  // at most kKept bytes
    DWORD bytes = 0;
    void Append(const char* data, DWORD size, size_t keep = kKept);
};

struct ProbeOutcome {
    enum class End { kFinished, kFaulted, kHung, kNotStarted } end = End::kNotStarted;
    DWORD exitCode = 0;
    DWORD startError = 0;  // kNotStarted
    std::vector<std::vector<std::string>> facts;
    std::string stage;     // the last stage the child reached
    bool done = false;     // the child's last fact came, with this run's token
    CapturedOutput output, errors;  // the process's standard output and error: the module's, not the facts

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
// to the facts pipe. Safe from several threads: one write per line.
void ProbeFact(std::initializer_list<std::string> fields);
// The child's side: the last fact, with the run's token.
void ProbeDone();

// The child's side: `lensorctl --probe module PATH ENTRY_POINT` or
// `lensorctl --probe plugin PATH DEVICE`, or a certification check
// (`lensorctl --probe certify ...`, certify.h). Returns the exit code.
int RunProbeChild(const std::vector<std::string>& args);

// What an exception code is, in words ("access violation"), or empty.
std::string ExceptionName(DWORD code);
