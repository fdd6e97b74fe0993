// A module that closes its own handle from inside a message of that handle, as
// a module that keeps its handle, or a callback into the application, does.
// It reaches the manager through the QvLensorEntryPoint of the QvLensor.dll
// already loaded in the process.
#include "camera_module.h"

#include "QvLensor.h"

namespace {

QvLensorEntryPointFn Manager() {
    return reinterpret_cast<QvLensorEntryPointFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("QvLensor.dll"), "QvLensorEntryPoint")));
}

// Closes the handle, then uses it again: everything after the close runs in
// this module, which must still be loaded.
void CloseOwnHandle(ClosingBlock& block) {
    const QvLensorEntryPointFn entry = Manager();
    block.closeResult = entry(block.handle, MSG_CLOSE_INTERFACE, nullptr);
    block.messageAfterClose = entry(block.handle, 0x1, nullptr);
    block.secondClose = entry(block.handle, MSG_CLOSE_INTERFACE, nullptr);
    block.ranAfterClose = 1;
    if (block.faultAfterClose) *static_cast<volatile DWORD*>(nullptr) = 1;
}

}  // namespace

extern "C" __declspec(dllexport) DWORD WINAPI ClosingEntry(DWORD context, DWORD message, void* block) {
    switch (message) {
    case kCloseSelf:
        CloseOwnHandle(*static_cast<ClosingBlock*>(block));
        return kClosingAnswer;
    case kCloseSelfNested: {
        // The close comes from a message of the handle sent inside this one.
        ClosingBlock& closing = *static_cast<ClosingBlock*>(block);
        closing.nestedResult = Manager()(closing.handle, kCloseSelf, block);
        closing.ranAfterNested = 1;
        return kClosingAnswer;
    }
    case kCameraOpen: {
        // The open command of a handle that closes itself from inside it: the
        // block is a ClosingBlock, whose header the open command is given.
        ClosingBlock& closing = *static_cast<ClosingBlock*>(block);
        CloseOwnHandle(closing);
        closing.open.context = 0xC105ED;
        return RES_OK;
    }
    default:
        return context;
    }
}
