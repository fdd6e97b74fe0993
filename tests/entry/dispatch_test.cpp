// The two exports' dispatch: which codes each export takes, the results of
// codes it does not, and the interface-message path's test of the handle.
#include "qvtest.h"

TEST_CASE("codes outside each export's range are not supported") {
    Library lib;
    struct Case {
        DWORD message;
        Result expected;
    };
    // The runtime export with a null handle.
    const Case runtime[] = {
        {0x000, RES_NOT_SUPPORTED}, {0x100, RES_NOT_SUPPORTED}, {0x10E, RES_NOT_SUPPORTED},
        {0x202, RES_NOT_SUPPORTED}, {0x207, RES_NOT_SUPPORTED}, {0x302, RES_NOT_SUPPORTED},
        {0x800, RES_NOT_SUPPORTED}, {0xFFFFFFFF, RES_NOT_SUPPORTED},
    };
    for (const Case& c : runtime) {
        CAPTURE(c.message);
        CHECK(lib.Run(c.message) == c.expected);
    }
    // The install export.
    const DWORD install[] = {0x000, 0x101, 0x10D, 0x201, 0x208, 0x303, 0xFFFFFFFF};
    for (DWORD message : install) {
        CAPTURE(message);
        CHECK(lib.Install(message) == Result(RES_NOT_SUPPORTED));
    }
}

TEST_CASE("MSG_GET_RESERVED writes 0 before any opening and after") {
    Library lib;
    DWORD value = 0xCCCCCCCC;
    CHECK(lib.Run(MSG_GET_RESERVED, &value) == Result(RES_OK));
    CHECK(value == 0);
    REQUIRE(lib.Install(IMSG_BEGIN_INSTALL) == Result(RES_OK));
    value = 0xCCCCCCCC;
    CHECK(lib.Run(reinterpret_cast<void*>(0x1234), MSG_GET_RESERVED, &value) == Result(RES_OK));
    CHECK(value == 0);
    CHECK(lib.Install(IMSG_END_INSTALL) == Result(RES_OK));
}

TEST_CASE("runtime codes ignore the handle argument") {
    Library lib;
    EdgeOfMemory memory;
    // A non-null handle that is not even readable: the code is still the runtime message.
    void* bogus = memory.Inaccessible();
    CHECK(lib.Run(bogus, MSG_OPEN, nullptr) == Result(RES_REGISTRY_ERROR));
    CHECK(lib.Run(bogus, MSG_CLOSE, nullptr) == Result(RES_OK));
    OpenInterfaceBlock block = {};
    block.handle = reinterpret_cast<void*>(0x77);
    CHECK(lib.Run(bogus, MSG_OPEN_INTERFACE, &block) == Result(RES_NOT_OPEN));
    CHECK(block.handle == reinterpret_cast<void*>(0x77));
}

TEST_CASE("an interface message with anything but a live handle answers RES_INVALID_HANDLE") {
    Library lib;
    EdgeOfMemory memory;
    // Readable memory that holds what an open handle holds: a table pointer
    // and the tag "INT". It was never a handle, so it is never called through.
    DWORD* forged = memory.As<DWORD>(64);
    forged[0] = reinterpret_cast<DWORD>(forged + 4);
    forged[1] = 0x00544E49;
    for (int i = 4; i < 16; ++i) forged[i] = 0xDEADBEEF;
    DWORD* untagged = memory.As<DWORD>(128);
    untagged[1] = 0x12345678;

    struct Case {
        const char* what;
        void* handle;
        DWORD message;
    };
    const Case cases[] = {
        {"unmapped memory", memory.Inaccessible(), 0x1},
        {"low address", reinterpret_cast<void*>(0x10), 0x100},
        {"the last bytes before unmapped memory", static_cast<BYTE*>(memory.Inaccessible()) - 2, 0x10E},
        {"readable memory without the tag", untagged, 0x500},
        {"memory with the tag that was never a handle", forged, 0x500},
        {"an install code with a non-null handle", forged, IMSG_BEGIN_INSTALL},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        DWORD parameter = 0;
        CHECK(lib.Run(c.handle, c.message, &parameter) == Result(RES_INVALID_HANDLE));
    }
    // The host goes on, and the library with it.
    DWORD value = 1;
    CHECK(lib.Run(MSG_GET_RESERVED, &value) == Result(RES_OK));
}

TEST_CASE("the library loads and unloads many times in one process") {
    for (int i = 0; i < 50; ++i) {
        Library lib(false);
        DWORD value = 1;
        REQUIRE(lib.Run(MSG_GET_RESERVED, &value) == Result(RES_OK));
    }
}
