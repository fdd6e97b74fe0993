// Programs that a test starts as child processes: lensorctl, the applet's
// hosts, and copies of the test program itself running one of its cases.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

// How a child is started.
struct ChildOptions {
    // Environment variables set for the child alone (NAME, VALUE).
    std::vector<std::pair<std::string, std::string>> environment;
    // Its working folder; empty: this program's.
    std::string folder;
    // Its stdout and stderr into a pipe that Finish reads; otherwise it
    // writes to this program's output.
    bool captureOutput = false;
    // The captured bytes as written, CR-LF kept (for output whose format
    // prescribes its line ends).
    bool rawOutput = false;
    // Started as another program would start it: without a console and
    // inheriting no handles.
    bool detached = false;
};

// What a child left: its exit code and, when captured, what it wrote (the
// runtime's CR-LF read as LF). `ended` is false for a child that did not end
// in time and was ended by the test; its exit code is then kNotEnded.
struct ChildRun {
    DWORD exitCode;
    std::string output;
    bool ended = true;
};

// A child process; one still running when the scope ends is ended. A child
// that cannot be started fails the test.
class ChildProcess {
public:
    static constexpr DWORD kNotEnded = ~0u;

    explicit ChildProcess(const std::string& commandLine, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits at most `timeoutMs` for its end and gives its exit code; a child
    // still running then is ended and gives kNotEnded.
    DWORD Wait(DWORD timeoutMs);
    // The same, reading what it writes meanwhile (with captured output).
    ChildRun Finish(DWORD timeoutMs);
    HANDLE process() const { return process_.hProcess; }

private:
    void EndNow();
    void ReadAvailable(std::string* output);

    PROCESS_INFORMATION process_ = {};
    bool rawOutput_ = false;
    HANDLE readEnd_ = nullptr;
};

// Runs `commandLine` to its end (see ChildProcess::Finish).
ChildRun RunChild(const std::string& commandLine, DWORD timeoutMs, const ChildOptions& options = {});

// The command line that runs only the test case `testCase` of `program`
// (this program when empty), skipped cases included. doctest's filters
// split at commas: the name must hold none.
std::string TestCaseCommand(const std::string& testCase, const std::string& program = std::string());

// A program beside this one, quoted, with its arguments.
std::string BesideCommand(const char* file, const std::string& arguments = std::string());
