/* An application of Microsoft's ABI, linked with lld-link against the SDK's
 * QvLensor.lib and kernel32 alone: no C runtime, so its entry is its own. */
#include <QvLensor.h>

static void Print(const char *text) {
    DWORD written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (DWORD)lstrlenA(text), &written, NULL);
}

void __cdecl start(void) {
    DWORD reserved = 1;
    DWORD result = QvLensorEntryPoint(NULL, MSG_GET_RESERVED, &reserved);
    DWORD install = QvLensorInstallEntryPoint(0x201, NULL);
    const char *name = QvLensorResultName(result);
    Print("QvLensor answered ");
    Print(name ? name : "an unknown result");
    Print("\n");
    ExitProcess(result == RES_OK && reserved == 0 && install == RES_NOT_SUPPORTED ? 0 : 1);
}
