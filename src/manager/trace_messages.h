// The trace lines of the messages that come through the two exports: each
// runtime and install message with the key fields of its block and its
// result, and at kMessages each interface message too.
#pragma once

#include <windows.h>

#include "manager/trace.h"

namespace trace {

// One runtime or install message, from its arrival to its result. Notes the
// block's inputs that the operation overwrites (the capacity of a list) when
// the log is on; Done writes the line and passes the result through.
class MessageCall final {
public:
    MessageCall(DWORD message, void* handle, void* block) : message_(message), handle_(handle), block_(block) {
        if (On(kErrors)) NoteInputs();
    }
    DWORD Done(DWORD result) {
        if (On(kErrors)) Write(result);
        return result;
    }

private:
    void NoteInputs();
    void Write(DWORD result);

    DWORD message_;
    void* handle_;
    void* block_;
    DWORD capacity_ = 0;
    bool readable_ = false;
};

// An interface message and what it answered; written at kMessages only.
void InterfaceMessage(void* handle, DWORD message, void* block, DWORD result);

}  // namespace trace
