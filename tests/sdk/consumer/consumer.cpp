// A C++ application of the SDK.
#include <QvLensor.h>

#include <cstdio>

int main() {
    // Starts at 1, so a call that leaves it unwritten is printed as something else, not as RES_OK.
    DWORD reserved = 1;
    DWORD result = QvLensorEntryPoint(nullptr, MSG_GET_RESERVED, &reserved);
    static_assert(sizeof(OpenInterfaceBlock) == 388, "layout");
    std::printf("QvLensor answered %s\n", result == RES_OK && reserved == 0 ? "RES_OK" : "something else");
    return result == RES_OK ? 0 : 1;
}
