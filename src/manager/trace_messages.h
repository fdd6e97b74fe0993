// The trace lines of the messages that come through the two exports: each
// runtime and install message with the key fields of its block and its
// result (at kMessages also the records of lists and the entries of install
// blocks). Interface messages other than the open command write no line, so
// that their path has no test of the trace at all.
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
        if (On(kErrors)) KeepingLastError(&MessageCall::NoteInputs);
    }
    DWORD Done(DWORD result) {
        result_ = result;
        if (On(kErrors)) KeepingLastError(&MessageCall::Write);
        return result;
    }

private:
    // The probes of the block leave the thread's last error as the message left it.
    void KeepingLastError(void (MessageCall::*step)()) {
        const DWORD error = GetLastError();
        (this->*step)();
        SetLastError(error);
    }
    void NoteInputs();
    void Write();

    DWORD message_;
    void* handle_;
    void* block_;
    DWORD result_ = 0;
    DWORD capacity_ = 0;
    bool readable_ = false;
};

}  // namespace trace
