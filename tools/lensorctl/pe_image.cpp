#include "lensorctl/pe_image.h"

#include <cstring>

#include "internal/tool_support.h"
#include "lensorctl/windows_error.h"

namespace {

// Owns the file's contents. Pointers returned by At point into them and are valid only as long as
// this object lives.
class FileBytes {
public:
    explicit FileBytes(std::vector<BYTE> bytes) : bytes_(std::move(bytes)) {}

    template <class T> const T* At(DWORD offset) const {
        // The offset is compared first so that the subtraction cannot wrap. In a file of 100
        // bytes, a DWORD at offset 98 has 2 bytes left and gives null.
        if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) return nullptr;
        return reinterpret_cast<const T*>(bytes_.data() + offset);
    }
    // A NUL-terminated name at `offset`, or false when it runs off the file.
    bool Text(DWORD offset, std::string* text) const {
        for (DWORD i = offset; i < bytes_.size(); ++i)
            if (bytes_[i] == 0) {
                text->assign(reinterpret_cast<const char*>(bytes_.data() + offset), i - offset);
                return true;
            }
        return false;
    }

private:
    std::vector<BYTE> bytes_;
};

// Maps a relative virtual address to its offset in the file through the
// section table; false when no section holds it.
class Sections {
public:
    // Keeps a pointer into the file's bytes, so it must not outlive the FileBytes it came from.
    Sections(const IMAGE_SECTION_HEADER* first, WORD count) : first_(first), count_(count) {}
    bool Offset(DWORD rva, DWORD* offset) const {
        for (WORD i = 0; i < count_; ++i) {
            const IMAGE_SECTION_HEADER& s = first_[i];
            // Takes the smaller of the two sizes: raw data is padded on disk, and a larger virtual
            // size is memory with no bytes in the file. Raw 0x200 and virtual 0x1A4 give 0x1A4. A
            // virtual size of 0 leaves the raw size.
            DWORD size = s.SizeOfRawData > s.Misc.VirtualSize && s.Misc.VirtualSize ? s.Misc.VirtualSize : s.SizeOfRawData;
            // For a section at address 0x2000 whose data starts at 0x600 in the file, 0x2010
            // becomes 0x610.
            if (rva >= s.VirtualAddress && rva - s.VirtualAddress < size) {
                *offset = s.PointerToRawData + (rva - s.VirtualAddress);
                return true;
            }
        }
        return false;
    }

private:
    const IMAGE_SECTION_HEADER* first_;
    WORD count_;
};

void ReadExports(const FileBytes& file, const Sections& sections, const IMAGE_DATA_DIRECTORY& directory,
                 std::vector<std::string>* names) {
    DWORD offset = 0;
    if (!directory.VirtualAddress || !sections.Offset(directory.VirtualAddress, &offset)) return;
    const auto* exports = file.At<IMAGE_EXPORT_DIRECTORY>(offset);
    DWORD table = 0;
    if (!exports || !sections.Offset(exports->AddressOfNames, &table)) return;
    // The cap bounds the work when the count is damaged. Functions exported by ordinal alone have
    // no entry in this table and are not listed.
    for (DWORD i = 0; i < exports->NumberOfNames && i < 65536; ++i) {
        const DWORD* nameRva = file.At<DWORD>(table + 4 * i);
        DWORD nameOffset = 0;
        std::string name;
        if (nameRva && sections.Offset(*nameRva, &nameOffset) && file.Text(nameOffset, &name)) names->push_back(name);
    }
}

void ReadImports(const FileBytes& file, const Sections& sections, const IMAGE_DATA_DIRECTORY& directory,
                 std::vector<PeImport>* imports) {
    DWORD offset = 0;
    if (!directory.VirtualAddress || !sections.Offset(directory.VirtualAddress, &offset)) return;
    for (int i = 0; i < 4096; ++i, offset += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* descriptor = file.At<IMAGE_IMPORT_DESCRIPTOR>(offset);
        // The descriptors carry no count: an entry without a name ends them.
        if (!descriptor || !descriptor->Name) return;
        PeImport import;
        DWORD nameOffset = 0;
        if (!sections.Offset(descriptor->Name, &nameOffset) || !file.Text(nameOffset, &import.dll)) return;
        DWORD thunks = 0;
        // The original table keeps the names, while the other may hold bound addresses. It serves
        // only when the first is absent.
        DWORD thunkRva = descriptor->OriginalFirstThunk ? descriptor->OriginalFirstThunk : descriptor->FirstThunk;
        if (sections.Offset(thunkRva, &thunks)) {
            for (int j = 0; j < 65536; ++j) {
                const DWORD* thunk = file.At<DWORD>(thunks + 4 * j);
                if (!thunk || !*thunk) break;
                DWORD hint = 0;
                std::string function;
                // An entry with the top bit set imports by ordinal and has no name. Otherwise it
                // leads to a two-byte hint followed by the name, hence the 2.
                if (!(*thunk & IMAGE_ORDINAL_FLAG32) && sections.Offset(*thunk, &hint) && file.Text(hint + 2, &function))
                    import.functions.push_back(function);
            }
        }
        imports->push_back(import);
    }
}

}  // namespace

bool ReadFileBytes(const std::string& path, std::vector<BYTE>* bytes, std::string* error) {
    HANDLE opened = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        *error = WindowsError(GetLastError());
        return false;
    }
    KernelHandle file(opened);
    DWORD size = GetFileSize(file.get(), nullptr);
    if (size == INVALID_FILE_SIZE || size > 256u * 1024 * 1024) {
        *error = "it is too large";
        return false;
    }
    bytes->resize(size);
    DWORD read = 0;
    // An empty file is a success with no bytes. A read that returns fewer bytes than the size
    // counts as a failure.
    if (size && (!ReadFile(file.get(), bytes->data(), size, &read, nullptr) || read != size)) {
        *error = WindowsError(GetLastError());
        return false;
    }
    return true;
}

bool PeImage::Exports(const std::string& name) const {
    for (const std::string& exported : exports)
        if (exported == name) return true;
    return false;
}

bool ReadPeImage(const std::string& path, PeImage* image, std::string* error) {
    std::vector<BYTE> bytes;
    if (!ReadFileBytes(path, &bytes, error)) return false;
    FileBytes file(std::move(bytes));
    const auto* dos = file.At<IMAGE_DOS_HEADER>(0);
    // A negative `e_lfanew` turns into a huge offset, which At answers with null.
    const IMAGE_NT_HEADERS32* nt = dos && dos->e_magic == IMAGE_DOS_SIGNATURE
                                       ? file.At<IMAGE_NT_HEADERS32>(static_cast<DWORD>(dos->e_lfanew))
                                       : nullptr;
    if (!nt || nt->Signature != IMAGE_NT_SIGNATURE) {
        *error = "it is not a Windows program or DLL";
        return false;
    }
    if (nt->FileHeader.Machine != IMAGE_FILE_MACHINE_I386 || nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        *error = "it is not a 32-bit x86 DLL";
        return false;
    }
    if (!(nt->FileHeader.Characteristics & IMAGE_FILE_DLL)) {
        *error = "it is a program, not a DLL";
        return false;
    }
    // Uses the optional header's size as the file states it. With `e_lfanew` 0x80 and a size of
    // 224, the table starts at 0x80 + 24 + 224 = 0x178.
    const DWORD sectionTable = static_cast<DWORD>(dos->e_lfanew) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                               nt->FileHeader.SizeOfOptionalHeader;
    const WORD count = nt->FileHeader.NumberOfSections;
    // The headers lie one after another, so when the last one is inside the file, all are, and
    // Sections can index them unchecked.
    if (!file.At<IMAGE_SECTION_HEADER>(sectionTable + (count ? count - 1 : 0) * sizeof(IMAGE_SECTION_HEADER))) {
        *error = "its section table is cut short";
        return false;
    }
    Sections sections(file.At<IMAGE_SECTION_HEADER>(sectionTable), count);
    // A directory slot counts only below this number: with 1, exports are read and imports are
    // not.
    const DWORD directories = nt->OptionalHeader.NumberOfRvaAndSizes;
    if (directories > IMAGE_DIRECTORY_ENTRY_EXPORT)
        ReadExports(file, sections, nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT], &image->exports);
    if (directories > IMAGE_DIRECTORY_ENTRY_IMPORT)
        ReadImports(file, sections, nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT], &image->imports);
    return true;
}
