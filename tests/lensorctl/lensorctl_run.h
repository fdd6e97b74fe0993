// lensorctl started as a child process of a test, its output and exit code
// collected: what the tests of its commands share.
#pragma once

#include <windows.h>

#include <string>

#include "qvtest.h"

struct Run {
    DWORD exitCode;
    std::string output;
};

// lensorctl started with `arguments`, its stdout and stderr into a pipe.
class Started {
public:
    explicit Started(const std::string& arguments) {
        SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
        HANDLE writeEnd = nullptr;
        REQUIRE(CreatePipe(&readEnd_, &writeEnd, &inherit, 0));
        SetHandleInformation(readEnd_, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOA startup = {};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = writeEnd;
        startup.hStdError = writeEnd;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        std::string command = "\"" + ProgramFolder() + "lensorctl.exe\" " + arguments;
        REQUIRE(CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process_));
        CloseHandle(writeEnd);
    }
    ~Started() {
        CloseHandle(process_.hProcess);
        CloseHandle(process_.hThread);
        CloseHandle(readEnd_);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    // Everything it wrote, and its exit code, once it has ended; a run that
    // does not end within two minutes is ended and fails the test.
    Run Finish() {
        Run run{0, std::string()};
        const DWORD deadline = GetTickCount() + 120000;
        for (bool ended = false;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(readEnd_, nullptr, 0, nullptr, &available, nullptr)) break;  // every writer has gone
            if (available > 0) {
                Append(&run);
                continue;
            }
            if (ended) break;
            ended = WaitForSingleObject(process_.hProcess, 20) == WAIT_OBJECT_0;
            if (!ended && static_cast<LONG>(GetTickCount() - deadline) > 0) {
                TerminateProcess(process_.hProcess, 1);
                FAIL("lensorctl did not end within 120 s; it wrote: " << run.output);
            }
        }
        GetExitCodeProcess(process_.hProcess, &run.exitCode);
        return run;
    }

private:
    // What the pipe holds now; the runtime's text mode writes CR-LF.
    void Append(Run* run) {
        char buffer[4096];
        DWORD read = 0;
        if (!ReadFile(readEnd_, buffer, sizeof(buffer), &read, nullptr)) return;
        for (DWORD i = 0; i < read; ++i)
            if (buffer[i] != '\r') run->output += buffer[i];
    }

    HANDLE readEnd_ = nullptr;
    PROCESS_INFORMATION process_ = {};
};

// Runs lensorctl with `arguments` to its end.
inline Run Lensorctl(const std::string& arguments) { return Started(arguments).Finish(); }

inline bool Contains(const Run& run, const std::string& text) { return run.output.find(text) != std::string::npos; }
