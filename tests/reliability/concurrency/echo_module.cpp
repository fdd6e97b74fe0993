// The echo module (see echo_module.h). Safe on any number of threads.
#include "echo_module.h"

namespace {
volatile LONG nextContext = 0x1000;
}

extern "C" __declspec(dllexport) DWORD WINAPI EchoEntry(DWORD context, DWORD message, void* block) {
    if (message == kEchoOpen) {
        auto* open = static_cast<EchoOpenBlock*>(block);
        open->context = static_cast<DWORD>(InterlockedIncrement(&nextContext));
        return 0;
    }
    if (block) {
        auto* answer = static_cast<EchoAnswer*>(block);
        answer->context = context;
        answer->mixed = EchoMix(context, message);
    }
    return 0;
}
