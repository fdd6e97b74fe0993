// Blocks handed to a module or a plug-in, each placed so that it ends where
// accessible memory ends: the page after it cannot be touched, so a read or a
// write past the block's end faults at once, at the instruction that did it,
// instead of overwriting the caller's stack or heap unseen.
//
// The exception handlers of lensorctl's child processes give such a fault to
// ClaimOverrun, which opens the page, records the overrun in its block and
// lets the call go on, so that the caller names the overrun and the rest of
// the call is seen as well.
#pragma once

#include <windows.h>

#include <string>

class EdgeBlock {
public:
    // `size` bytes, zeroed; `name` says what it is ("caps block").
    EdgeBlock(DWORD size, const char* name);
    ~EdgeBlock();
    EdgeBlock(const EdgeBlock&) = delete;
    EdgeBlock& operator=(const EdgeBlock&) = delete;

    BYTE* get() const { return block_; }
    DWORD size() const { return size_; }
    bool overran() const { return overrunOffset_ != 0; }
    // "writes past the 208-byte caps block (first at byte 208, at DemoStatus.dll+0x1234)", or empty.
    std::string OverrunText() const;

    // The fault of an access to the page after a live block: recorded, the
    // page opened, true (the caller resumes the faulting instruction). Any
    // other exception: false. Called by exception handlers on any thread;
    // the table of live blocks is read without a lock.
    static bool ClaimOverrun(const EXCEPTION_RECORD* record);

private:
    bool Claim(const EXCEPTION_RECORD* record);

    BYTE* base_ = nullptr;
    BYTE* block_ = nullptr;
    BYTE* guard_ = nullptr;  // the page after the block
    DWORD size_;
    const char* name_;
    int slot_ = -1;
    // Written once by the handler of the first overrun.
    volatile DWORD overrunOffset_ = 0, overrunAt_ = 0;
    volatile bool overrunWrote_ = false;
};

// "DemoCamera.dll+0x1234" for an address inside a loaded image, the bare
// address outside every one.
std::string AddressInModule(DWORD address);
