// The demo: a setup program and an application driving the manager, each
// step printed with its result by name.
#include <windows.h>

#include <cstdio>

#include "QvLensor.h"
#include "common/result_names.h"

namespace {

int g_failures = 0;

// Prints one step and its result; counts a result other than the expected one.
DWORD Step(const char* what, DWORD result, DWORD expected = RES_OK) {
    char scratch[16];
    const ResultInfo* info = FindResultInfo(result);
    std::printf("  %-44s %-22s %s\n", what, ResultName(result, scratch), info ? info->meaning : "");
    if (result != expected) {
        ++g_failures;
        std::printf("    expected %s\n", ResultName(expected, scratch));
    }
    return result;
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::printf("QvLensor demo\n\n");

    std::printf("Setup program\n");
    Step("IMSG_BEGIN_INSTALL (creates the database)", QvLensorInstallEntryPoint(IMSG_BEGIN_INSTALL, nullptr));
    DWORD version = 0;
    Step("MSG_GET_VERSION (none until an interface is registered)",
         QvLensorEntryPoint(nullptr, MSG_GET_VERSION, &version), RES_REGISTRY_ERROR);
    Step("IMSG_END_INSTALL (no interface: the database goes)", QvLensorInstallEntryPoint(IMSG_END_INSTALL, nullptr));

    std::printf("\nApplication\n");
    Step("MSG_OPEN (no database any more)", QvLensorEntryPoint(nullptr, MSG_OPEN, nullptr), RES_REGISTRY_ERROR);
    Step("MSG_CLOSE", QvLensorEntryPoint(nullptr, MSG_CLOSE, nullptr));

    std::printf("\n%s\n", g_failures == 0 ? "Demo finished: every step gave the expected result."
                                          : "Demo finished with unexpected results.");
    return g_failures == 0 ? 0 : 1;
}
