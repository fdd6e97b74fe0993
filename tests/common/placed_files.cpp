/*
 * Sets up files, folders, the current directory and environment variables for a test, and undoes
 * the changes in destructors. PlacedFiles notes a path once the file or folder has been made, and
 * its destructor works through these lists.
 */
#include "placed_files.h"

#include <doctest/doctest.h>

PlacedFiles::~PlacedFiles() {
    // Files go first and folders newest first, because RemoveDirectoryA refuses a folder that is
    // not empty.
    for (auto file = files_.rbegin(); file != files_.rend(); ++file) DeleteFileA(file->c_str());
    for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) RemoveDirectoryA(folder->c_str());
}

void PlacedFiles::MakeFolders(const std::string& path) {
    // The search starts at 3 to skip the root's backslash: C:\a\b\x.dll makes C:\a and then
    // C:\a\b.
    for (size_t end = path.find('\\', 3); end != std::string::npos; end = path.find('\\', end + 1)) {
        const std::string folder = path.substr(0, end);
        // For a folder that already exists the call fails and nothing is recorded, so the
        // destructor leaves it alone.
        if (CreateDirectoryA(folder.c_str(), nullptr)) folders_.push_back(folder);
    }
}

void PlacedFiles::Place(const std::string& source, const std::string& target) {
    MakeFolders(target);
    REQUIRE_MESSAGE(CopyFileA(source.c_str(), target.c_str(), FALSE), "cannot copy to " << target.c_str());
    files_.push_back(target);
}

std::string PlacedFiles::NewFolder() {
    char temp[MAX_PATH];
    REQUIRE(GetTempPathA(sizeof temp, temp) != 0);
    for (unsigned n = GetTickCount();; ++n) {
        const std::string folder = std::string(temp) + "qvplaced" + std::to_string(n % 100000);
        if (CreateDirectoryA(folder.c_str(), nullptr)) {
            folders_.push_back(folder);
            return folder + "\\";
        }
        REQUIRE(GetLastError() == ERROR_ALREADY_EXISTS);
    }
}

CurrentDirectory::CurrentDirectory(const std::string& folder) {
    REQUIRE(GetCurrentDirectoryA(sizeof previous_, previous_) != 0);
    REQUIRE(SetCurrentDirectoryA(folder.c_str()));
}

CurrentDirectory::~CurrentDirectory() { SetCurrentDirectoryA(previous_); }

EnvironmentVariable::EnvironmentVariable(const char* name, const std::string& value) : name_(name) {
    // With no buffer the call returns the size including the terminator, so a variable set to
    // empty text gives 1 and counts as present.
    const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
    had_ = size != 0;
    if (had_) {
        std::string text(size, '\0');
        text.resize(GetEnvironmentVariableA(name, &text[0], size));
        previous_ = text;
    }
    REQUIRE(SetEnvironmentVariableA(name, value.c_str()));
}

EnvironmentVariable::~EnvironmentVariable() {
    // A null value deletes the variable, which is how one that was unset before is restored.
    SetEnvironmentVariableA(name_.c_str(), had_ ? previous_.c_str() : nullptr);
}

std::string SystemFolder() {
    char folder[MAX_PATH];
    const UINT length = GetSystemDirectoryA(folder, sizeof folder);
    REQUIRE((length != 0 && length < sizeof folder));
    return std::string(folder, length) + "\\";
}
