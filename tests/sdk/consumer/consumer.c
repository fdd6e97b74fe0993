/* A C89 application of the SDK: the header, the import library, the DLL. */
#include <stdio.h>

#include <QvLensor.h>

int main(void) {
    DWORD reserved = 1;
    DWORD result = QvLensorEntryPoint(NULL, MSG_GET_RESERVED, &reserved);
    if (result == RES_OK && reserved == 0 && QvLensorInstallEntryPoint(0x201, NULL) == RES_NOT_SUPPORTED) {
        printf("QvLensor answered RES_OK\n");
        return 0;
    }
    printf("QvLensor answered 0x%lX\n", (unsigned long)result);
    return 1;
}
