// Behaviour that depends on the Windows family, tested under emulated Windows
// versions. The family is read once per process, so each version gets a
// process of its own: a test program runs a copy of itself as the child, with
// only one test case, under Wine's per-program version setting.
//
//   TEST_CASE("child: family" * doctest::skip()) {   // skipped in the parent's own run
//       CHECK(GetOsFamily() == ExpectedFor(EmulatedVersion()));
//   }
//   TEST_CASE("family under every version") {
//       for (const char* v : kEmulatedVersions) CHECK(RunEmulated(v, "child: family") == 0);
//   }
//
// Test case names given here must not hold commas (doctest's filters split
// at them).
#pragma once

#include <windows.h>

#include <string>

// The versions under test (Wine's names).
constexpr const char* kEmulatedVersions[] = {"win95", "win98", "winme", "nt40", "win2k", "winxp"};

// Runs this program's test case `testCase` in a child that Wine shows Windows
// `version` (any name of Wine's: "win31", "win95", ... "win7"), waits for it
// at most `timeoutMs` and returns its exit code (0: the case passed). A child
// that does not end in time is ended and fails the calling test. The child's
// output goes to this program's output.
DWORD RunEmulated(const char* version, const char* testCase, DWORD timeoutMs = 60000);

// In a child: the version its parent asked for; empty in a program that was
// not started by RunEmulated.
std::string EmulatedVersion();
