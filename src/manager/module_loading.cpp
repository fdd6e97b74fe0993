#include "manager/module_loading.h"

#include "manager/owners.h"
#include "manager/trace.h"

namespace {

constexpr DWORD kPathSize = MAX_PATH;
constexpr char kDllExtension[] = ".dll";

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "C:\..." or "\\server\share\...": nothing in it depends on the current
// drive or directory.
bool IsFullPath(const char* path) {
    if (IsLetter(path[0]) && path[1] == ':' && IsSeparator(path[2])) return true;
    return IsSeparator(path[0]) && IsSeparator(path[1]);
}

bool HasFolderPart(const char* name) {
    for (; *name; ++name)
        if (IsSeparator(*name)) return true;
    return false;
}

bool HasDrive(const char* name) {
    for (; *name; ++name)
        if (*name == ':') return true;
    return false;
}

// Whether the file name at the end of `path` has an extension; a name that
// ends with a dot has an empty one, which LoadLibraryA leaves as it is.
bool HasExtension(const char* path) {
    bool dot = false;
    for (; *path; ++path) {
        if (IsSeparator(*path)) dot = false;
        if (*path == '.') dot = true;
    }
    return dot;
}

// Appends `text` at `*length` in `path`; false when it does not fit with a NUL.
bool Append(char* path, DWORD* length, const char* text) {
    for (; *text; ++text) {
        if (*length + 1 >= kPathSize) return false;
        path[(*length)++] = *text;
    }
    path[*length] = '\0';
    return true;
}

// `folder` (its first `length` characters) and `name` joined into `path`,
// with ".dll" when the name has no extension; false when it does not fit.
bool Join(const char* folder, DWORD length, const char* name, char* path) {
    while (length != 0 && IsSeparator(folder[length - 1])) --length;
    if (length == 0 || length >= kPathSize) return false;
    DWORD used = length;
    for (DWORD i = 0; i < length; ++i) path[i] = folder[i];
    path[used] = '\0';
    return Append(path, &used, "\\") && Append(path, &used, name) &&
           (HasExtension(name) || Append(path, &used, kDllExtension));
}

bool IsFile(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool FoundIn(const char* folder, DWORD length, const char* name, char* path) {
    return Join(folder, length, name, path) && IsFile(path);
}

// The folder of the application's own file, with its trailing backslash;
// its length, 0 when it cannot be read.
DWORD ApplicationFolder(char* folder) {
    DWORD length = GetModuleFileNameA(nullptr, folder, kPathSize);
    if (length == 0 || length >= kPathSize) return 0;
    while (length != 0 && !IsSeparator(folder[length - 1])) --length;
    folder[length] = '\0';
    return length;
}

// The full path of a DLL of that name already loaded in the process.
bool FoundLoaded(const char* name, char* path) {
    HMODULE loaded = GetModuleHandleA(name);
    if (!loaded) return false;
    const DWORD length = GetModuleFileNameA(loaded, path, kPathSize);
    return length != 0 && length < kPathSize;
}

bool FoundInSystemFolders(const char* name, char* path) {
    char folder[kPathSize];
    UINT length = GetSystemDirectoryA(folder, kPathSize);
    if (length != 0 && length < kPathSize && FoundIn(folder, length, name, path)) return true;
    length = GetWindowsDirectoryA(folder, kPathSize);
    if (length == 0 || length >= kPathSize) return false;
    // The 16-bit system folder, which Windows 9x has as its system folder.
    char system16[kPathSize];
    DWORD system16Length = length;
    for (DWORD i = 0; i <= length; ++i) system16[i] = folder[i];
    if (Append(system16, &system16Length, "\\System") && FoundIn(system16, system16Length, name, path)) return true;
    return FoundIn(folder, length, name, path);
}

// The folders of PATH in order. A folder that is not a full path (".", or a
// relative one) would be found from the current directory: it is passed over.
bool FoundInPath(const char* name, char* path) {
    const DWORD size = GetEnvironmentVariableA("PATH", nullptr, 0);
    if (size == 0) return false;
    HeapBlock block(size);
    if (!block) return false;
    char* folders = block.as<char>();
    const DWORD length = GetEnvironmentVariableA("PATH", folders, size);
    if (length == 0 || length >= size) return false;
    for (DWORD start = 0; start < length;) {
        DWORD end = start;
        while (end < length && folders[end] != ';') ++end;
        folders[end] = '\0';
        char* folder = folders + start;
        DWORD folderLength = end - start;
        if (folderLength >= 2 && folder[0] == '"' && folder[folderLength - 1] == '"') {
            folder[--folderLength] = '\0';
            ++folder;
            --folderLength;
        }
        if (IsFullPath(folder) && FoundIn(folder, folderLength, name, path)) return true;
        start = end + 1;
    }
    return false;
}

// The full path to load `name` from, as LoadNamedModule describes.
bool Locate(const char* name, char* path) {
    if (IsSeparator(name[0]) || HasDrive(name)) return false;
    char folder[kPathSize];
    const DWORD length = ApplicationFolder(folder);
    if (HasFolderPart(name)) return length != 0 && Join(folder, length, name, path);
    return FoundLoaded(name, path) || (length != 0 && FoundIn(folder, length, name, path)) ||
           FoundInSystemFolders(name, path) || FoundInPath(name, path);
}

}  // namespace

HMODULE LoadNamedModule(const char* name) {
    if (name[0] == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    if (IsFullPath(name)) return LoadLibraryA(name);
    char path[kPathSize];
    if (!Locate(name, path)) {
        QV_TRACE(kErrors, "\"%s\" is not loaded: it depends on the current drive, or no folder a DLL is loaded from holds it", name);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    QV_TRACE(kDecisions, "\"%s\" is loaded from \"%s\"", name, path);
    return LoadLibraryA(path);
}

HMODULE LoadSystemModule(const char* name) {
    char folder[kPathSize];
    char path[kPathSize];
    const UINT length = GetSystemDirectoryA(folder, kPathSize);
    if (length == 0 || length >= kPathSize || !Join(folder, length, name, path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return LoadLibraryA(path);
}
