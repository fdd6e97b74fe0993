// The Cameras window: the registered cameras in a list view with their state,
// the selected one's details, and the buttons that run lensorctl.
#pragma once

#include <windows.h>

// Shows the window owned by `owner` (may be 0) and returns once it is closed.
void RunCamerasWindow(HINSTANCE instance, HWND owner);
