// The DLLs that the database names, camera modules and status plug-ins,
// loaded without ever looking in the current directory: an application
// started in a folder that others can write to must not load a DLL placed
// there under a registered name.
#pragma once

#include <windows.h>

// Loads the DLL that `name` names; null when it is not loaded.
// - A full path ("C:\dir\x.dll", "\\server\share\x.dll") is loaded as it is.
// - A name without a folder is loaded from the first of these folders that
//   holds it: the application's, the system folder, the 16-bit system folder,
//   the Windows folder, then the folders of PATH that are full paths. A DLL of
//   that name already loaded in the process is taken as it is.
// - A relative path with a folder part ("sub\x.dll") is taken from the
//   application's folder.
// - A path that depends on the current drive ("\x.dll", "C:x.dll") is not
//   loaded.
// ".dll" is added to a file name without an extension, as LoadLibraryA adds
// it. No lock; allocates a copy of PATH for a name without a folder.
HMODULE LoadNamedModule(const char* name);

// Loads one of Windows' own DLLs from the system folder, and from nowhere
// else; null when it is not loaded. No lock.
HMODULE LoadSystemModule(const char* name);
