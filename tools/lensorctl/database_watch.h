// What a module or a plug-in changed in the database while certify ran it:
// the whole tree read before and after each check, compared key by key and
// value by value, and every change put back as it was, where it can be.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

// The database at one moment: every key below the root, with its values'
// names, types and bytes.
struct DatabaseSnapshot {
    struct Value {
        std::string name;
        DWORD type = 0;
        std::string data;
    };
    struct KeyState {
        std::string path;  // below the root, with the case it has; "" for the root
        std::map<std::string, Value> values;  // by upper-cased name
    };
    std::map<std::string, KeyState> keys;  // by upper-cased path; empty when there is no database
    std::string problem;                   // why the tree could not be read whole, or empty

    static DatabaseSnapshot Take();
};

// One change the certifier saw, with the checks it came with.
struct DatabaseFinding {
    std::string change;               // "value Devices\X\Y\ModuleName was changed from "a" to "b""
    std::vector<std::string> checks;  // during which it was seen
    std::string notPutBack;           // why it could not be put back, or empty
};

// Compares the database around each check. Keys named as any certifier's
// scratch registration (this one's, or another's running beside it), and
// InterfacesCount, which every registration rewrites, are not watched; this
// certifier's own scratch keys are still put back as they were.
class DatabaseWatch {
public:
    DatabaseWatch(const std::string& scratchInterface, const std::string& scratchDevice);

    void Before();
    // Compares with the tree before, puts back what changed, and records it.
    void After(const std::string& check);

    const std::vector<DatabaseFinding>& findings() const { return findings_; }
    int checks() const { return checks_; }

private:
    struct Change {
        std::string identity;  // the same key or value across snapshots
        std::string text;
    };
    bool Watched(const std::string& path, const std::string& value = std::string()) const;
    bool OwnScratch(const std::string& path) const;
    std::vector<Change> Compare(const DatabaseSnapshot& before, const DatabaseSnapshot& after, bool all) const;
    std::string PutBack(const DatabaseSnapshot& before, const DatabaseSnapshot& after) const;

    std::string scratchInterface_, scratchDevice_;  // upper-cased paths below the root, or empty
    DatabaseSnapshot before_;
    std::vector<DatabaseFinding> findings_;
    int checks_ = 0;
};
