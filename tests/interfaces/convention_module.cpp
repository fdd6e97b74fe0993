// A module whose entry points each break the calling convention in one way as
// they return, the mistakes of module authors: a cdecl entry point (it leaves
// its 12 bytes of arguments on the stack), one that returns with `ret 16`,
// one that changes EBX, one ESI and EDI, one EBP, one that returns with the
// direction flag set, one that leaves a record of its own on the thread's
// exception chain; and one that keeps the convention. Each serves the
// "Camera" interface: its open command stores kConventionContext + n and
// answers RES_OK, every other message answers the context it was given.
#include "camera_module.h"

namespace {

volatile LONG g_opened = 0;

EXCEPTION_DISPOSITION __cdecl LeftRecordHandler(EXCEPTION_RECORD*, void*, CONTEXT*, void*) {
    return ExceptionContinueSearch;
}

}  // namespace

extern "C" {

DWORD WINAPI ConventionServe(DWORD context, DWORD message, void* block) {
    if (message != kCameraOpen) return context;
    static_cast<CameraOpenBlock*>(block)->context = kConventionContext + static_cast<DWORD>(InterlockedIncrement(&g_opened));
    return 0;
}

void* g_leftRecordHandler = reinterpret_cast<void*>(&LeftRecordHandler);

// Each calls ConventionServe with its own arguments, then returns its way.
#define QV_CONVENTION_ENTRY(name, before_return, return_instruction)                     \
    __declspec(dllexport) __attribute__((naked)) DWORD WINAPI name(DWORD, DWORD, void*) { \
        asm(".intel_syntax noprefix\n"                                                    \
            "push DWORD PTR [esp + 12]\n"                                                 \
            "push DWORD PTR [esp + 12]\n"                                                 \
            "push DWORD PTR [esp + 12]\n"                                                 \
            "call _ConventionServe@12\n" before_return return_instruction "\n"            \
            ".att_syntax prefix\n");                                                      \
    }

QV_CONVENTION_ENTRY(ConventionStdcall, "", "ret 12")
QV_CONVENTION_ENTRY(ConventionCdecl, "", "ret")
QV_CONVENTION_ENTRY(ConventionRet16, "", "ret 16")
QV_CONVENTION_ENTRY(ConventionEbx, "mov ebx, 0x0BADBEEF\n", "ret 12")
QV_CONVENTION_ENTRY(ConventionEsiEdi, "mov esi, 0xBAD0005E\nmov edi, 0xBAD000D1\n", "ret 12")
QV_CONVENTION_ENTRY(ConventionEbp, "mov ebp, 0xBAD000BE\n", "ret 12")
QV_CONVENTION_ENTRY(ConventionDf, "std\n", "ret 12")
// The record is left below the stack pointer, on the chain's head, as a
// module that returns from inside a guarded region of its own leaves it.
QV_CONVENTION_ENTRY(ConventionChain,
                    "push DWORD PTR [_g_leftRecordHandler]\npush DWORD PTR fs:[0]\nmov fs:[0], esp\nadd esp, 8\n",
                    "ret 12")

}  // extern "C"
