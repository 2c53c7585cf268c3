// Test support: a system-call filter (seccomp) of the kind a sandboxed service runs under, which
// leaves out some calls and answers them with an error or ends the process on them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace zvcrash::testing {

// What the filter does on a call it leaves out.
enum class FilterAction {
    Eperm,  // fails with EPERM
    Enosys,  // fails with ENOSYS, as for a call the kernel does not have
    Kill,  // ends the whole process (SIGSYS), the default of service managers
};

// Sets no-new-privileges and installs a filter that meets each of calls (system call numbers of
// x86-64) with action and lets every other call through. On the calling thread alone, or with
// allThreads on every thread of the process. False with errno when it cannot be installed.
bool installSyscallFilter(std::initializer_list<long> calls, FilterAction action, bool allThreads);

// Writes that filter's program to path (its instructions as the kernel takes them, one after the
// other), for a program that installs what it is given, as a service manager hands a service its
// filter. False when it cannot be written.
bool writeSyscallFilter(const std::string& path, std::initializer_list<long> calls, FilterAction action);

}  // namespace zvcrash::testing
