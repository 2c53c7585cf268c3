/*
 * Builds one classic BPF program for seccomp, then either installs it or writes its raw
 * instructions to a file. The program lets calls of any other architecture through, since call
 * numbers differ between architectures, and tests the call number against each listed call in
 * turn.
 */
#include "crashreporter/async/testing/SyscallFilterTesting.h"

#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>
#include <vector>

namespace zvcrash::testing {

namespace {

std::vector<sock_filter> filterProgram(std::initializer_list<long> calls, FilterAction action) {
    // Kill is the fallback for any action other than Eperm or Enosys. The error number has to fit
    // in SECCOMP_RET_DATA.
    uint32_t result = SECCOMP_RET_KILL_PROCESS;
    if (action == FilterAction::Eperm) result = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
    if (action == FilterAction::Enosys) result = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
    // The jump skips the allow only when the architecture is x86-64.
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const long call : calls) {
        // On a match the program falls through to the return of result; otherwise it skips that
        // return to the next test. For calls {a, b} the program has 4 + 2 × 2 + 1 = 9
        // instructions.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, result));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

}  // namespace

bool installSyscallFilter(std::initializer_list<long> calls, FilterAction action, bool allThreads) {
    std::vector<sock_filter> program = filterProgram(calls, action);
    sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    // The kernel refuses a filter from a process without CAP_SYS_ADMIN unless no-new-privileges is
    // set first.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    const unsigned long flags = allThreads ? SECCOMP_FILTER_FLAG_TSYNC : 0;
    return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter) == 0;
}

bool writeSyscallFilter(const std::string& path, std::initializer_list<long> calls, FilterAction action) {
    const std::vector<sock_filter> program = filterProgram(calls, action);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The file holds the sock_filter array as is, with no length in front, so a reader derives the
    // count from the file size.
    out.write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size() * sizeof(sock_filter)));
    return static_cast<bool>(out);
}

}  // namespace zvcrash::testing
