// The trace lines of the messages that come through the two exports: each
// runtime and install message with the key fields of its block and its
// result (at kMessages also the records of lists and the entries of install
// blocks). Interface messages other than the open command write no line, so
// that their path has no test of the trace at all.
#pragma once

#include <windows.h>

#include "manager/trace.h"

namespace trace {

// One runtime or install message and its result. The line reads no more of
// the block than the operation did, as its result shows: a block may end
// right after the fields that the operation needed (the capacity of a list is
// written by the list itself, which reads it).
class MessageCall final {
public:
    MessageCall(DWORD message, void* handle, void* block) : message_(message), handle_(handle), block_(block) {}
    DWORD Done(DWORD result) {
        if (On(kErrors)) {
            // The line leaves the thread's last error as the message left it.
            const DWORD error = GetLastError();
            Write(result);
            SetLastError(error);
        }
        return result;
    }

private:
    void Write(DWORD result);

    DWORD message_;
    void* handle_;
    void* block_;
};

}  // namespace trace
