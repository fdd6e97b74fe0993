// lensorctl started as a child process of a test, its output and exit code
// collected: what the tests of its commands share.
#pragma once

#include <windows.h>

#include <string>

#include "child_process.h"
#include "qvtest.h"

using Run = ChildRun;

// lensorctl started with `arguments`, its stdout and stderr into a pipe.
class Started {
public:
    // `raw`: what it wrote byte for byte, CR-LF kept.
    explicit Started(const std::string& arguments, bool raw = false)
        : child_(BesideCommand("lensorctl.exe", arguments), Captured(raw)) {}

    // Everything it wrote, and its exit code, once it has ended; a run that
    // does not end within two minutes is ended and fails the test.
    Run Finish() {
        Run run = child_.Finish(120000);
        if (!run.ended) FAIL("lensorctl did not end within 120 s; it wrote: " << run.output);
        return run;
    }

private:
    static ChildOptions Captured(bool raw) {
        ChildOptions options;
        options.captureOutput = true;
        options.rawOutput = raw;
        return options;
    }

    ChildProcess child_;
};

// Runs lensorctl with `arguments` to its end.
inline Run Lensorctl(const std::string& arguments) { return Started(arguments).Finish(); }

// The same, its output byte for byte: for the machine-readable formats.
inline Run LensorctlBytes(const std::string& arguments) { return Started(arguments, true).Finish(); }

inline bool Contains(const Run& run, const std::string& text) { return run.output.find(text) != std::string::npos; }
