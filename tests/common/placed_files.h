// Copies of fixture DLLs placed where a test needs them (beside the program,
// in the system folder, in a folder made the current directory), and removed
// again, with the folders made for them, when the scope ends.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class PlacedFiles {
public:
    PlacedFiles() = default;
    ~PlacedFiles();
    PlacedFiles(const PlacedFiles&) = delete;
    PlacedFiles& operator=(const PlacedFiles&) = delete;

    // Copies `source` to the full path `target`, making its folders.
    void Place(const std::string& source, const std::string& target);
    // A new empty folder under the temporary folder; its full path, with a
    // trailing backslash.
    std::string NewFolder();

private:
    void MakeFolders(const std::string& path);
    std::vector<std::string> files_;
    std::vector<std::string> folders_;  // in the order made
};

// The current directory changed for the scope, and restored at its end.
class CurrentDirectory {
public:
    explicit CurrentDirectory(const std::string& folder);
    ~CurrentDirectory();
    CurrentDirectory(const CurrentDirectory&) = delete;
    CurrentDirectory& operator=(const CurrentDirectory&) = delete;

private:
    char previous_[MAX_PATH] = {};
};

// An environment variable changed for the scope, and restored at its end.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::string& value);
    ~EnvironmentVariable();
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;
    const std::string& previous() const { return previous_; }

private:
    std::string name_;
    std::string previous_;
    bool had_ = false;
};

// The system folder, with a trailing backslash.
std::string SystemFolder();
