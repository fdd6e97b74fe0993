// Where the database lives, below HKEY_LOCAL_MACHINE: for the test programs,
// their fixture DLLs and the benchmarks alike.
#pragma once

// The maker's key, which holds the database and nothing else.
constexpr char kMakerPath[] = "Software\\Quorbis";
// The database, and its two keys.
constexpr char kRootPath[] = "Software\\Quorbis\\VidrelManager";
constexpr char kInterfacesPath[] = "Software\\Quorbis\\VidrelManager\\Interfaces";
constexpr char kDevicesPath[] = "Software\\Quorbis\\VidrelManager\\Devices";
