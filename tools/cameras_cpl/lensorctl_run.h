// lensorctl.exe, found beside the applet or where the runtime installs it
// (Program Files\QvLensor), run as a child process with its output captured
// and a time bound.
#pragma once

#include <windows.h>

#include <string>

struct LensorctlRun {
    bool ran = false;       // it was started and ended by itself
    DWORD exitCode = 0;     // when it ran
    std::string output;     // what it wrote to stdout and stderr, CR LF between lines
    std::string failure;    // when it did not run: why, in words
};

// `arguments` follow the command name; `folder` ends with a backslash.
LensorctlRun RunLensorctl(const std::string& folder, const std::string& arguments, DWORD timeoutMs);

// A file name quoted for a command line.
std::string Quoted(const std::string& text);
