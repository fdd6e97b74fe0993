// What a DLL file says about itself, read from its bytes without loading it:
// the names it exports and the DLLs (and functions) it imports.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

struct PeImport {
    std::string dll;
    std::vector<std::string> functions;  // by name; imports by ordinal are left out
};

struct PeImage {
    std::vector<std::string> exports;
    std::vector<PeImport> imports;

    bool Exports(const std::string& name) const;
};

// The whole file at `path`; false with the Windows error when it cannot be read.
bool ReadFileBytes(const std::string& path, std::vector<BYTE>* bytes, std::string* error);

// Reads the file at `path`. On failure returns false with the reason: the
// file cannot be read (with the Windows error), or it is not a 32-bit x86
// Windows DLL.
bool ReadPeImage(const std::string& path, PeImage* image, std::string* error);
