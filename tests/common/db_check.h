// Consistency of the database as the installation must leave it, whatever
// failed: every device-interface subkey names a registered interface, and no
// record is half-written (an interface without its numbers, a device without
// its InstallFlag, a device-interface subkey without its module values).
#pragma once

#include <string>
#include <vector>

// One line per inconsistency; empty when the database is whole (or absent).
std::vector<std::string> DatabaseInconsistencies();
