// The fault guard on its own: every kind of structured exception is caught
// and answered with the frame's fault result, frames above it are unwound,
// and the thread's exception chain is the same afterwards.
#include "manager/fault_guard.h"

#include <string>

#include "module_blocks.h"
#include "qvtest.h"

namespace {

// On 32-bit Windows fs:0 holds the head of the running thread's exception registration list. A
// test reads it before and after a guarded call, and equal values show that the guard took its own
// frame off again.
void* ChainHead() {
    void* head;
    asm volatile("movl %%fs:0, %0" : "=r"(head));
    return head;
}

// The two results differ so that a test can tell a caught fault from a body that ran on past the
// faulting statement to its return.
constexpr DWORD kFault = 0xFA017;
constexpr DWORD kNormal = 0x600D;

DWORD Returns(GuardFrame&, void*, DWORD value, void*) { return value; }

// The store goes through a volatile pointer, so the compiler has to emit it although nobody reads
// the value. kNormal comes back only if the write does not fault.
DWORD AccessViolation(GuardFrame&, void*, DWORD, void*) {
    *static_cast<volatile DWORD*>(nullptr) = 1;
    return kNormal;
}

DWORD ReadsInaccessible(GuardFrame&, void* address, DWORD, void*) {
    return *static_cast<volatile DWORD*>(address);
}

DWORD Raises(GuardFrame&, void*, DWORD code, void*) {
    RaiseException(code, 0, 0, nullptr);
    return kNormal;
}

// What a module built with Microsoft's compiler raises for a C++ throw.
DWORD RaisesMsvcThrow(GuardFrame&, void*, DWORD, void*) {
    RaiseMsvcThrow();
    return kNormal;
}

// One body serves two tests: a divisor of 0 raises the exception, while 4 gives 100 / 4 = 25 as a
// normal result. The volatile copy keeps the division at run time.
DWORD DividesByZero(GuardFrame&, void*, DWORD divisor, void*) {
    volatile DWORD zero = divisor;
    return 100 / zero;
}

// The new answer has to be in the frame before the fault, because nothing after the faulting store
// runs. With 0x500F passed here and 0x5001 given to RunGuarded, the caller gets 0x500F.
DWORD SetsFaultResultThenFaults(GuardFrame& frame, void*, DWORD result, void*) {
    frame.faultResult = result;
    *static_cast<volatile DWORD*>(nullptr) = 1;
    return kNormal;
}

DWORD SeesItselfInnermost(GuardFrame& frame, void*, DWORD, void*) { return InnermostGuard() == &frame ? kNormal : kFault; }

// A frame of someone else's, registered above the guard: its handler only
// declines, and records the unwind call the guard's handler makes.
struct RecordingFrame {
    // Windows reads an exception registration as a link followed by a handler, so these two fields
    // must stay first and in this order. The counter behind them is for the handler alone, which
    // reaches it through the establisher pointer.
    void* next;
    void* handler;
    int* unwound;
};

// The handler is called once in the search for a taker and again, with an unwinding flag set, when
// the frame is being removed. Only the second kind of call counts, so one fault that the guard
// catches adds exactly 1.
EXCEPTION_DISPOSITION __cdecl Declines(EXCEPTION_RECORD* record, void* establisher, CONTEXT*, void*) {
    if (record->ExceptionFlags & EXCEPTION_UNWINDING) ++*static_cast<RecordingFrame*>(establisher)->unwound;
    return ExceptionContinueSearch;
}

// Puts a frame from its own stack at the head of the chain, in front of the guard's, and then
// faults. The frame must be linked before the store, or the guard would have nothing to unwind.
DWORD FaultsUnderForeignFrame(GuardFrame&, void* unwound, DWORD, void*) {
    RecordingFrame frame = {ChainHead(), reinterpret_cast<void*>(&Declines), static_cast<int*>(unwound)};
    asm volatile("movl %0, %%fs:0" : : "r"(&frame) : "memory");
    *static_cast<volatile DWORD*>(nullptr) = 1;
    // Reached only if the store above does not fault. After a caught fault the guard has to
    // restore the chain itself, which the test checks from outside.
    asm volatile("movl %0, %%fs:0" : : "r"(frame.next) : "memory");
    return kNormal;
}

// Runs three steps under one outer guard: a fault that an inner guard answers with 0x1AAA, a
// guarded call that returns 7 normally, and a fault with no inner guard left. Only the last should
// reach the outer guard, and a failure in an earlier step returns a value other than kFault.
DWORD InnerFaultThenOuterFault(GuardFrame&, void*, DWORD, void*) {
    DWORD inner = RunGuarded(AccessViolation, nullptr, 0, nullptr, 0x1AAA);
    if (inner != 0x1AAA) return inner;
    return RunGuarded(Returns, nullptr, 7, nullptr, 0) == 7 ? AccessViolation(*InnermostGuard(), nullptr, 0, nullptr) : 0;
}

// The exception chain belongs to a thread, so the comparison has to happen on the new thread
// itself. If the fault is caught but the chain differs, kFault is stored instead of kNormal and
// the test's check fails.
DWORD WINAPI GuardOnThread(void* result) {
    void* before = ChainHead();
    DWORD caught = RunGuarded(AccessViolation, nullptr, 0, nullptr, kFault);
    *static_cast<DWORD*>(result) = (caught == kFault && ChainHead() == before) ? kNormal : caught;
    return 0;
}

}  // namespace

TEST_CASE("a guard answers its fault result for every kind of exception and restores the chain") {
    EdgeOfMemory memory;
    struct Case {
        const char* what;
        GuardedBody body;
        void* a;
        DWORD b;
    };
    const Case cases[] = {
        {"access violation writing null", AccessViolation, nullptr, 0},
        {"read of an inaccessible page", ReadsInaccessible, memory.Inaccessible(), 0},
        {"RaiseException with an arbitrary code", Raises, nullptr, 0x12345678},
        {"RaiseException with an error code", Raises, nullptr, 0xE0000001},
        {"C++ throw of Microsoft's compiler", RaisesMsvcThrow, nullptr, 0},
        {"integer division by zero", DividesByZero, nullptr, 0},
    };
    // Where such reads do not fault, only the case with ReadsInaccessible is left out; the others
    // still run.
    const bool readsFault = ReadsOfInaccessiblePagesFault();
    for (const Case& c : cases) {
        if (c.body == ReadsInaccessible && !readsFault) continue;
        INFO(std::string(c.what));
        void* before = ChainHead();
        CHECK(RunGuarded(c.body, c.a, c.b, nullptr, kFault) == kFault);
        CHECK(ChainHead() == before);
    }
}

TEST_CASE("a body that returns normally gives its own result") {
    void* before = ChainHead();
    CHECK(RunGuarded(Returns, nullptr, kNormal, nullptr, kFault) == kNormal);
    CHECK(RunGuarded(DividesByZero, nullptr, 4, nullptr, kFault) == 25);
    CHECK(ChainHead() == before);
    // Outside any guarded call no guard may remain registered, while the body below must find its
    // own frame as the innermost.
    CHECK(InnermostGuard() == nullptr);
    CHECK(RunGuarded(SeesItselfInnermost, nullptr, 0, nullptr, kFault) == kNormal);
}

TEST_CASE("the body may change what a fault answers") {
    CHECK(RunGuarded(SetsFaultResultThenFaults, nullptr, 0x500F, nullptr, 0x5001) == 0x500F);
}

TEST_CASE("frames registered above the guard are unwound before it resumes") {
    int unwound = 0;
    void* before = ChainHead();
    CHECK(RunGuarded(FaultsUnderForeignFrame, &unwound, 0, nullptr, kFault) == kFault);
    CHECK(unwound == 1);
    CHECK(ChainHead() == before);
}

TEST_CASE("nested guards: the inner one catches its own fault, the outer one what follows") {
    void* before = ChainHead();
    CHECK(RunGuarded(InnerFaultThenOuterFault, nullptr, 0, nullptr, kFault) == kFault);
    CHECK(ChainHead() == before);
}

TEST_CASE("a guard on a second thread") {
    DWORD result = 0;
    HANDLE thread = CreateThread(nullptr, 0, GuardOnThread, &result, 0, nullptr);
    REQUIRE(thread != nullptr);
    // The thread writes into this function's local, so the result may be read only after the wait
    // has seen the thread end.
    REQUIRE(WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0);
    CloseHandle(thread);
    CHECK(result == kNormal);
}

TEST_CASE("many guarded faults in a row leave the chain and the stack as they were") {
    void* before = ChainHead();
    volatile char marker = 0;
    const void* stackBefore = const_cast<const char*>(&marker);
    // Failures are counted and checked once after the loop, which covers 40000 faults in 20000
    // rounds.
    int wrong = 0;
    for (int i = 0; i < 20000; ++i) {
        if (RunGuarded(AccessViolation, nullptr, 0, nullptr, kFault) != kFault) ++wrong;
        if (RunGuarded(Raises, nullptr, 0xE0001234, nullptr, kFault) != kFault) ++wrong;
        if (ChainHead() != before) ++wrong;
    }
    volatile char after = 0;
    CHECK(wrong == 0);
    CHECK(ChainHead() == before);
    CHECK(const_cast<const char*>(&after) - static_cast<const char*>(stackBefore) < 64);
}
