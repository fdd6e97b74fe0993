// What the database says of one registered camera, read as `lensorctl show`
// reads it: how it was registered, its status plug-in, and for each of its
// interfaces the module, the entry point and the interface's open command.
#pragma once

#include <string>

// The details in lines of words (CR LF between them), ready for an edit box.
std::string CameraDetails(const std::string& name);
