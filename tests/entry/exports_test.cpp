// The DLL's own tables, read from the file: its name and exactly two exports
// at their ordinals, and imports only of Windows' own DLLs and only of
// functions that Windows 95/98 and NT 4 have, those it resolves on first use
// included.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "manager/on_demand_imports.h"
#include "qvtest.h"

namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A PE image read from disk, with RVAs mapped through its section table.
class PeFile {
public:
    explicit PeFile(const std::string& path) : path_(path) {
        std::ifstream in(path, std::ios::binary);
        REQUIRE_MESSAGE(in.good(), "cannot read " << path.c_str());
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        auto* dos = At<IMAGE_DOS_HEADER>(0);
        REQUIRE(dos->e_magic == IMAGE_DOS_SIGNATURE);
        nt_ = At<IMAGE_NT_HEADERS32>(dos->e_lfanew);
        REQUIRE(nt_->Signature == IMAGE_NT_SIGNATURE);
        REQUIRE(nt_->FileHeader.Machine == IMAGE_FILE_MACHINE_I386);
        REQUIRE((nt_->FileHeader.Characteristics & IMAGE_FILE_DLL) != 0);
    }

    const IMAGE_DATA_DIRECTORY& Directory(int index) const { return nt_->OptionalHeader.DataDirectory[index]; }

    template <class T> const T* Rva(DWORD rva) const { return At<T>(Offset(rva)); }
    std::string Text(DWORD rva) const { return Rva<char>(rva); }
    const std::vector<char>& Bytes() const { return bytes_; }
    const std::string& Path() const { return path_; }

private:
    template <class T> const T* At(size_t offset) const {
        REQUIRE(offset + sizeof(T) <= bytes_.size());
        return reinterpret_cast<const T*>(bytes_.data() + offset);
    }
    size_t Offset(DWORD rva) const {
        const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt_);
        for (int i = 0; i < nt_->FileHeader.NumberOfSections; ++i, ++section)
            if (rva >= section->VirtualAddress && rva < section->VirtualAddress + section->Misc.VirtualSize)
                return rva - section->VirtualAddress + section->PointerToRawData;
        FAIL("RVA " << rva << " lies in no section");
        return 0;
    }

    std::string path_;
    std::vector<char> bytes_;
    const IMAGE_NT_HEADERS32* nt_ = nullptr;
};

// DLL name (lower case) -> imported function names.
std::map<std::string, std::set<std::string>> Imports(const PeFile& pe) {
    std::map<std::string, std::set<std::string>> imports;
    const auto& dir = pe.Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    for (auto* desc = pe.Rva<IMAGE_IMPORT_DESCRIPTOR>(dir.VirtualAddress); desc->Name; ++desc) {
        auto& functions = imports[Lower(pe.Text(desc->Name))];
        DWORD thunkRva = desc->OriginalFirstThunk ? desc->OriginalFirstThunk : desc->FirstThunk;
        for (auto* thunk = pe.Rva<IMAGE_THUNK_DATA32>(thunkRva); thunk->u1.AddressOfData; ++thunk) {
            if (IMAGE_SNAP_BY_ORDINAL32(thunk->u1.Ordinal))
                functions.insert("#" + std::to_string(IMAGE_ORDINAL32(thunk->u1.Ordinal)));
            else
                functions.insert(pe.Rva<IMAGE_IMPORT_BY_NAME>(thunk->u1.AddressOfData)->Name);
        }
    }
    return imports;
}

// The functions the library resolves on first use, from the block of names
// in its file: the mark, then per DLL its name and functions, each group
// ended by an empty name and the block by an empty group.
std::map<std::string, std::set<std::string>> OnDemandImports(const PeFile& pe) {
    const std::vector<char>& bytes = pe.Bytes();
    const char kMark[] = QV_ON_DEMAND_IMPORTS_MARK;  // with its NUL
    auto at = std::search(bytes.begin(), bytes.end(), kMark, kMark + sizeof(kMark));
    REQUIRE_MESSAGE(at != bytes.end(), "no block of names resolved on first use in " << pe.Path().c_str());
    REQUIRE_MESSAGE(std::search(at + 1, bytes.end(), kMark, kMark + sizeof(kMark)) == bytes.end(),
                    "two blocks of names resolved on first use");
    size_t position = static_cast<size_t>(at - bytes.begin()) + sizeof(kMark);
    auto next = [&] {
        std::string name;
        for (; position < bytes.size() && bytes[position] != '\0'; ++position) name += bytes[position];
        REQUIRE_MESSAGE(position < bytes.size(), "the block of names runs to the end of the file");
        ++position;
        return name;
    };
    std::map<std::string, std::set<std::string>> imports;
    for (std::string dll = next(); !dll.empty(); dll = next()) {
        auto& functions = imports[Lower(dll)];
        for (std::string function = next(); !function.empty(); function = next()) functions.insert(function);
        CHECK_MESSAGE(!functions.empty(), dll.c_str() << " is named without functions");
    }
    return imports;
}

// Adds the functions of one list file to `allowed`.
void ReadAllowedImports(const char* path, std::map<std::string, std::set<std::string>>* allowed) {
    std::ifstream in(path);
    REQUIRE_MESSAGE(in.good(), "cannot read " << path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string dll, function;
        fields >> dll >> function;
        (*allowed)[Lower(dll)].insert(function);
    }
}

std::map<std::string, std::set<std::string>> AllowedImports() {
    std::map<std::string, std::set<std::string>> allowed;
    ReadAllowedImports(QV_ALLOWED_IMPORTS, &allowed);
    return allowed;
}

// Every function of `imports` is one of `allowed`.
void CheckAllowed(const std::string& file, const std::map<std::string, std::set<std::string>>& imports,
                  std::map<std::string, std::set<std::string>> allowed, Caller caller = {}) {
    QV_CALLED_FROM(caller);
    for (const auto& [dll, functions] : imports) {
        INFO("imported from " << dll.c_str());
        REQUIRE_MESSAGE(allowed.count(dll) == 1, "not one of Windows' own DLLs " << file.c_str() << " may use");
        for (const auto& function : functions) {
            INFO("function " << function.c_str());
            CHECK(allowed[dll].count(function) == 1);
        }
    }
}

// Every import of `file` is one of `allowed`.
void CheckImports(const std::string& file, const std::map<std::string, std::set<std::string>>& allowed,
                  Caller caller = {}) {
    CheckAllowed(file, Imports(PeFile(ProgramFolder() + file)), allowed, caller);
}

// Exported name -> ordinal.
std::map<std::string, DWORD> ExportOrdinals(const PeFile& pe) {
    const auto& dir = pe.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    REQUIRE(dir.VirtualAddress != 0);
    auto* exports = pe.Rva<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
    std::map<std::string, DWORD> ordinals;
    auto* names = pe.Rva<DWORD>(exports->AddressOfNames);
    auto* nameOrdinals = pe.Rva<WORD>(exports->AddressOfNameOrdinals);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) ordinals[pe.Text(names[i])] = exports->Base + nameOrdinals[i];
    return ordinals;
}

}  // namespace

TEST_CASE("the export table names QvLensor.dll and holds exactly the two entry points") {
    PeFile pe(ProgramFolder() + "QvLensor.dll");
    const auto& dir = pe.Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    REQUIRE(dir.VirtualAddress != 0);
    auto* exports = pe.Rva<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
    CHECK(pe.Text(exports->Name) == "QvLensor.dll");
    CHECK(exports->NumberOfNames == 2);
    CHECK(exports->NumberOfFunctions == 2);
    CHECK(ExportOrdinals(pe) == std::map<std::string, DWORD>{{"QvLensorEntryPoint", 2}, {"QvLensorInstallEntryPoint", 3}});
}

TEST_CASE("the library imports only functions of Windows' own DLLs that Windows 95 and NT 4 have") {
    PeFile pe(ProgramFolder() + "QvLensor.dll");
    const auto imports = Imports(pe);
    const auto onDemand = OnDemandImports(pe);
    CheckAllowed("QvLensor.dll", imports, AllowedImports());
    CheckAllowed("QvLensor.dll", onDemand, AllowedImports());
    // What only Plug and Play and notification need is taken on first use,
    // so that loading the library loads none of it.
    for (const char* dll : {"setupapi.dll", "cfgmgr32.dll", "user32.dll", "gdi32.dll"}) {
        CAPTURE(dll);
        CHECK(imports.count(dll) == 0);
        CHECK(onDemand.count(dll) == 1);
    }
    // The configuration manager comes from cfgmgr32.dll, where a stand-in can answer.
    for (const auto* table : {&imports, &onDemand}) {
        const auto setupApi = table->find("setupapi.dll");
        if (setupApi == table->end()) continue;
        for (const auto& function : setupApi->second) CHECK_MESSAGE(function.rfind("CM_", 0) != 0, function.c_str());
    }
}

TEST_CASE("the Cameras applet imports only what Windows 95 and NT 4 have, and exports CPlApplet") {
    auto allowed = AllowedImports();
    ReadAllowedImports(QV_APPLET_IMPORTS, &allowed);
    CheckImports("Cameras.cpl", allowed);
    // The names the Control Panel and rundll32 look for, undecorated.
    std::map<std::string, DWORD> exports = ExportOrdinals(PeFile(ProgramFolder() + "Cameras.cpl"));
    CHECK(exports.count("CPlApplet") == 1);
    CHECK(exports.count("CamerasRunDll") == 1);
    CHECK(exports.size() == 2);
}
