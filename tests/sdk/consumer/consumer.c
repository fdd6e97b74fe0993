/* A C89 application of the SDK: the header, the import library, the DLL, and
 * the header's version against the DLL's version resource. */
#include <stdio.h>

#include <QvLensor.h>

/* The DLL's file version as the header writes it, 0x00MMmmpp; 0 when unread. */
static DWORD FileVersion(void) {
    char path[MAX_PATH];
    static char data[4096];
    VS_FIXEDFILEINFO *info = NULL;
    UINT size = 0;
    DWORD ignored = 0;
    if (!GetModuleFileNameA(GetModuleHandleA("QvLensor.dll"), path, sizeof(path))) return 0;
    if (GetFileVersionInfoSizeA(path, &ignored) > sizeof(data)) return 0;
    if (!GetFileVersionInfoA(path, 0, sizeof(data), data)) return 0;
    if (!VerQueryValueA(data, "\\", (void **)&info, &size) || size < sizeof(*info)) return 0;
    return (HIWORD(info->dwFileVersionMS) << 16) | (LOWORD(info->dwFileVersionMS) << 8) | HIWORD(info->dwFileVersionLS);
}

int main(void) {
    DWORD reserved = 1;
    DWORD result = QvLensorEntryPoint(NULL, MSG_GET_RESERVED, &reserved);
    DWORD version = FileVersion();
    if (version != QVLENSOR_VERSION) {
        printf("the header says version 0x%06lX, the DLL 0x%06lX\n", (unsigned long)QVLENSOR_VERSION, (unsigned long)version);
        return 1;
    }
    if (result == RES_OK && reserved == 0 && QvLensorInstallEntryPoint(0x201, NULL) == RES_NOT_SUPPORTED) {
        printf("QvLensor answered %s\n", QvLensorResultName(result));
        return 0;
    }
    printf("QvLensor answered 0x%lX\n", (unsigned long)result);
    return 1;
}
