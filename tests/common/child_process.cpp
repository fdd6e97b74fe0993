#include "child_process.h"

#include "qvtest.h"

namespace {

// The variables set for the scope, as the child inherits them, and put back
// as they were when it ends.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& variables) {
        for (const auto& [name, value] : variables) {
            Former former{name, std::string(), false};
            // Windows limits a variable to 32767 characters, so this buffer holds the longest one.
            std::vector<char> buffer(32768);
            const DWORD length = GetEnvironmentVariableA(name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()));
            // On success the length leaves out the terminator; for a buffer that is too small it
            // is the size needed, which the second test turns away.
            if (length > 0 && length < buffer.size()) former = {name, std::string(buffer.data(), length), true};
            formers_.push_back(former);
            SetEnvironmentVariableA(name.c_str(), value.c_str());
        }
    }
    ~ScopedEnvironment() {
        // A null value deletes the variable, which undoes one that was added for the child.
        for (const Former& f : formers_) SetEnvironmentVariableA(f.name.c_str(), f.set ? f.value.c_str() : nullptr);
    }

private:
    struct Former {
        std::string name;
        std::string value;
        bool set;
    };
    std::vector<Former> formers_;
};

}  // namespace

ChildProcess::ChildProcess(const std::string& commandLine, const ChildOptions& options) : rawOutput_(options.rawOutput) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    HANDLE writeEnd = nullptr;
    if (options.captureOutput) {
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        REQUIRE(CreatePipe(&readEnd_, &writeEnd, &inherit, 0));
        SetHandleInformation(readEnd_, HANDLE_FLAG_INHERIT, 0);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    std::string command = commandLine;
    BOOL started = FALSE;
    DWORD error = 0;
    {
        ScopedEnvironment environment(options.environment);
        started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, options.detached ? FALSE : TRUE,
                                 options.detached ? DETACHED_PROCESS : 0, nullptr,
                                 options.folder.empty() ? nullptr : options.folder.c_str(), &startup, &process_);
        error = GetLastError();
    }
    if (writeEnd) CloseHandle(writeEnd);
    REQUIRE_MESSAGE(started, "cannot start " << commandLine << ": error " << error);
}

ChildProcess::~ChildProcess() {
    if (process_.hProcess && WaitForSingleObject(process_.hProcess, 0) != WAIT_OBJECT_0) EndNow();
    if (process_.hThread) CloseHandle(process_.hThread);
    if (process_.hProcess) CloseHandle(process_.hProcess);
    if (readEnd_) CloseHandle(readEnd_);
}

void ChildProcess::EndNow() {
    TerminateProcess(process_.hProcess, kNotEnded);
    // TerminateProcess only asks for the end and returns at once, so this waits up to ten seconds
    // for it to happen.
    WaitForSingleObject(process_.hProcess, 10000);
}

DWORD ChildProcess::Wait(DWORD timeoutMs) { return Finish(timeoutMs).exitCode; }

ChildRun ChildProcess::Finish(DWORD timeoutMs) {
    ChildRun run{kNotEnded, std::string(), false};
    const DWORD start = GetTickCount();
    auto remaining = [&] {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms, which leaves 68 of a limit of 100.
        const DWORD spent = GetTickCount() - start;
        return spent < timeoutMs ? timeoutMs - spent : 0;
    };
    if (!readEnd_) {
        run.ended = WaitForSingleObject(process_.hProcess, timeoutMs) == WAIT_OBJECT_0;
    } else {
        // Read while it runs, or a full pipe would stop it; once it has
        // ended, what is left in the pipe (a program it started may still
        // hold the pipe's other end: no waiting for that).
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(readEnd_, nullptr, 0, nullptr, &available, nullptr)) {  // every writer has gone
                // A child can close its output before it exits, so the rest of the time limit is
                // still granted.
                run.ended = run.ended || WaitForSingleObject(process_.hProcess, remaining()) == WAIT_OBJECT_0;
                break;
            }
            if (available > 0) {
                ReadAvailable(&run.output);
                continue;
            }
            // The end was seen in an earlier pass and the pipe has been checked again since, so
            // output written just before the exit is not lost.
            if (run.ended) break;
            // Serves as the pause between checks too, so the limit can be overrun by about 20 ms.
            run.ended = WaitForSingleObject(process_.hProcess, 20) == WAIT_OBJECT_0;
            if (!run.ended && remaining() == 0) break;
        }
    }
    // The exit code is still kNotEnded here, and output read so far is returned with it.
    if (!run.ended) {
        EndNow();
        return run;
    }
    GetExitCodeProcess(process_.hProcess, &run.exitCode);
    return run;
}

void ChildProcess::ReadAvailable(std::string* output) {
    char buffer[65536];
    DWORD read = 0;
    if (!ReadFile(readEnd_, buffer, sizeof(buffer), &read, nullptr)) return;
    for (DWORD i = 0; i < read; ++i)
        if (rawOutput_ || buffer[i] != '\r') *output += buffer[i];
}

ChildRun RunChild(const std::string& commandLine, DWORD timeoutMs, const ChildOptions& options) {
    // The temporary lives until the full expression ends, so its destructor runs after Finish has
    // its result.
    return ChildProcess(commandLine, options).Finish(timeoutMs);
}

std::string TestCaseCommand(const std::string& testCase, const std::string& program) {
    // The quotes surround the whole option, so a name with spaces stays one argument, as in
    // "-tc=open twice". The name must hold no double quote.
    return "\"" + (program.empty() ? ProgramPath() : program) + "\" \"-tc=" + testCase + "\" --no-skip=true";
}

std::string BesideCommand(const char* file, const std::string& arguments) {
    std::string command = "\"" + ProgramFolder() + file + "\"";
    // Arguments are appended as given, so the caller quotes those with spaces.
    return arguments.empty() ? command : command + " " + arguments;
}
