/*
 * Builds and edits the register-set value declared in the header for x86 and x86-64. Init zeroes
 * it and writes the flavor headers that every later accessor branches on. The signal-context and
 * current-thread paths then fill every register through the same numbering and set the valid mask.
 * The remaining functions read names, counts, masks and DWARF pairs from it. The flavor written by
 * init must be in place before any get or set call, since x86 versus x86-64 is decided from that
 * field alone.
 */
#include "crashreporter/async/threads/zvcrash_async_thread_state.h"

#include <cstdlib>

namespace {

// Only flavor 1 counts as x86; a zeroed state or any other flavor is handled as x86-64 wherever
// this test decides.
bool isX86(const zvcrash_async_thread_state* state) { return state->x86_state.thread_header.flavor == ZVCRASH_THREAD_STATE_FLAVOR_X86; }

// Bits 0 to count-1 are set, e.g. 21 gives 0x1FFFFF; count must stay below 64 or the shift is
// undefined.
constexpr uint64_t maskOf(size_t count) { return (uint64_t{1} << count) - 1; }

// Header counts are sizes in 32-bit words: 16 four-byte registers make 64 bytes, so 16, and the
// 12-byte exception record gives 3.
void setUpX86(zvcrash_async_thread_state* state) {
    state->greg_size = 4;
    state->x86_state.thread_header = {ZVCRASH_THREAD_STATE_FLAVOR_X86, sizeof(zvcrash_async_x86_regs) / 4};
    state->x86_state.exception_header = {ZVCRASH_EXCEPTION_STATE_FLAVOR_X86, sizeof(zvcrash_async_x86_exception) / 4};
}

// Here 21 eight-byte registers make 168 bytes, count 42, and the 16-byte exception record gives 4.
void setUpX86_64(zvcrash_async_thread_state* state) {
    state->greg_size = 8;
    state->x86_state.thread_header = {ZVCRASH_THREAD_STATE_FLAVOR_X86_64, sizeof(zvcrash_async_x86_64_regs) / 4};
    state->x86_state.exception_header = {ZVCRASH_EXCEPTION_STATE_FLAVOR_X86_64, sizeof(zvcrash_async_x86_64_exception) / 4};
}

// Indexed by register number, so the order must follow the enum; entry 10 names the trap number,
// which lives in the exception record.
const char* const x86Names[ZVCRASH_X86_REG_COUNT] = {"eip", "ebp",    "esp",    "eax", "edx", "ecx", "ebx", "esi",
                                                     "edi", "eflags", "trapno", "cs",  "ds",  "es",  "fs",  "gs"};

// Same rule for x86-64: entry n names register n, 21 entries.
const char* const x86_64Names[ZVCRASH_X86_64_REG_COUNT] = {"rip", "rbp", "rsp", "rax", "rbx", "rcx", "rdx",    "rdi", "rsi", "r8", "r9",
                                                           "r10", "r11", "r12", "r13", "r14", "r15", "rflags", "cs",  "fs",  "gs"};

// Where each register lives in the record; x86 register 10 (the trap number) is in the exception
// record and handled apart.
uint32_t* x86Field(zvcrash_async_thread_state* state, zvcrash_async_regnum regnum) {
    zvcrash_async_x86_regs& r = state->x86_state.thread.x86;
    switch (regnum) {
        case ZVCRASH_X86_EIP:
            return &r.eip;
        case ZVCRASH_X86_EBP:
            return &r.ebp;
        case ZVCRASH_X86_ESP:
            return &r.esp;
        case ZVCRASH_X86_EAX:
            return &r.eax;
        case ZVCRASH_X86_EDX:
            return &r.edx;
        case ZVCRASH_X86_ECX:
            return &r.ecx;
        case ZVCRASH_X86_EBX:
            return &r.ebx;
        case ZVCRASH_X86_ESI:
            return &r.esi;
        case ZVCRASH_X86_EDI:
            return &r.edi;
        case ZVCRASH_X86_EFLAGS:
            return &r.eflags;
        case ZVCRASH_X86_CS:
            return &r.cs;
        case ZVCRASH_X86_DS:
            return &r.ds;
        case ZVCRASH_X86_ES:
            return &r.es;
        case ZVCRASH_X86_FS:
            return &r.fs;
        case ZVCRASH_X86_GS:
            return &r.gs;
    }
    // Reached for the trap number, which has no field here, and for any number from 16 up;
    // x86GetReg and x86SetReg route register 10 away first.
    __builtin_trap();
}

// One DWARF-to-register pairing; the tables below are scanned in both directions.
struct DwarfPair {
    uint64_t dwarf;
    zvcrash_async_regnum regnum;
};

// The i386 psABI numbers esp 4 and ebp 5, as the .eh_frame of every ELF image here does.
constexpr DwarfPair x86Dwarf[] = {
    {0, ZVCRASH_X86_EAX}, {1, ZVCRASH_X86_ECX}, {2, ZVCRASH_X86_EDX}, {3, ZVCRASH_X86_EBX}, {4, ZVCRASH_X86_ESP},
    {5, ZVCRASH_X86_EBP}, {6, ZVCRASH_X86_ESI}, {7, ZVCRASH_X86_EDI}, {8, ZVCRASH_X86_EIP},
};

// No DWARF number for rip: the return address is a column of the CIE.
constexpr DwarfPair x86_64Dwarf[] = {
    {0, ZVCRASH_X86_64_RAX},  {1, ZVCRASH_X86_64_RDX},     {2, ZVCRASH_X86_64_RCX},  {3, ZVCRASH_X86_64_RBX},  {4, ZVCRASH_X86_64_RSI},
    {5, ZVCRASH_X86_64_RDI},  {6, ZVCRASH_X86_64_RBP},     {7, ZVCRASH_X86_64_RSP},  {8, ZVCRASH_X86_64_R8},   {9, ZVCRASH_X86_64_R9},
    {10, ZVCRASH_X86_64_R10}, {11, ZVCRASH_X86_64_R11},    {12, ZVCRASH_X86_64_R12}, {13, ZVCRASH_X86_64_R13}, {14, ZVCRASH_X86_64_R14},
    {15, ZVCRASH_X86_64_R15}, {49, ZVCRASH_X86_64_RFLAGS}, {51, ZVCRASH_X86_64_CS},  {54, ZVCRASH_X86_64_FS},  {55, ZVCRASH_X86_64_GS},
};

// x86-64's pairs by DWARF number (register + 1, 0 for none): looked up for every rule of every
// step of a walk.
constexpr size_t kX86_64DwarfLimit = 56;
// One byte per DWARF number suffices since register numbers stop at 20, and adding one leaves 0
// free to mean no pair.
struct DwarfIndex {
    uint8_t regnumPlusOne[kX86_64DwarfLimit];
};
// Built at compile time from x86_64Dwarf; its highest DWARF number, 55, fits under the limit of
// 56. E.g. the pair {49, rflags} stores 18 in slot 49.
constexpr DwarfIndex makeX86_64Index() {
    DwarfIndex index{};
    for (const DwarfPair& pair : x86_64Dwarf) index.regnumPlusOne[pair.dwarf] = static_cast<uint8_t>(pair.regnum + 1);
    return index;
}
constexpr DwarfIndex x86_64ByDwarf = makeX86_64Index();

// Linear scan, first match wins; used for the nine x86 pairs, which have no index table.
template <size_t N>
bool findDwarf(const DwarfPair (&table)[N], uint64_t dwarf, zvcrash_async_regnum* regnum) {
    for (const DwarfPair& pair : table) {
        if (pair.dwarf == dwarf) {
            *regnum = pair.regnum;
            return true;
        }
    }
    return false;
}

// Reverse lookup; x86-64 rip has no pair and so gives false, while x86 eip maps to 8.
template <size_t N>
bool findReg(const DwarfPair (&table)[N], zvcrash_async_regnum regnum, uint64_t* dwarf) {
    for (const DwarfPair& pair : table) {
        if (pair.regnum == regnum) {
            *dwarf = pair.dwarf;
            return true;
        }
    }
    return false;
}

}  // namespace

// An unsupported type returns before the memset, so the caller's state is left as it was.
zvcrash_error_t zvcrash_async_thread_state_init(zvcrash_async_thread_state* state, uint32_t cpu_type) {
    if (cpu_type != ZVCRASH_THREAD_STATE_CPU_X86 && cpu_type != ZVCRASH_THREAD_STATE_CPU_X86_64) return ZVCRASH_ERR_NOTSUP;
    // Zeroing also clears ip_is_return_address and both register unions, so a register never set
    // reads as 0.
    zvcrash_async_memset(state, 0, sizeof(*state));
    if (cpu_type == ZVCRASH_THREAD_STATE_CPU_X86) {
        setUpX86(state);
    } else {
        setUpX86_64(state);
    }
    state->stack_direction = ZVCRASH_STACK_DIRECTION_DOWN;
    state->valid_regs = 0;
    return ZVCRASH_OK;
}

// Only the register set of the machine this is built for is filled; the state's flavor comes from
// the build, not from the context.
zvcrash_error_t zvcrash_async_thread_state_ucontext_init(zvcrash_async_thread_state* state, const ucontext_t* context) {
    const greg_t* g = context->uc_mcontext.gregs;
#if defined(__x86_64__)
    // The type is fixed here, so init cannot fail and its result is not checked.
    zvcrash_async_thread_state_init(state, ZVCRASH_THREAD_STATE_CPU_X86_64);
    zvcrash_async_x86_64_regs& r = state->x86_state.thread.x86_64;
    r.rax = static_cast<uint64_t>(g[REG_RAX]);
    r.rbx = static_cast<uint64_t>(g[REG_RBX]);
    r.rcx = static_cast<uint64_t>(g[REG_RCX]);
    r.rdx = static_cast<uint64_t>(g[REG_RDX]);
    r.rdi = static_cast<uint64_t>(g[REG_RDI]);
    r.rsi = static_cast<uint64_t>(g[REG_RSI]);
    r.rbp = static_cast<uint64_t>(g[REG_RBP]);
    r.rsp = static_cast<uint64_t>(g[REG_RSP]);
    r.r8 = static_cast<uint64_t>(g[REG_R8]);
    r.r9 = static_cast<uint64_t>(g[REG_R9]);
    r.r10 = static_cast<uint64_t>(g[REG_R10]);
    r.r11 = static_cast<uint64_t>(g[REG_R11]);
    r.r12 = static_cast<uint64_t>(g[REG_R12]);
    r.r13 = static_cast<uint64_t>(g[REG_R13]);
    r.r14 = static_cast<uint64_t>(g[REG_R14]);
    r.r15 = static_cast<uint64_t>(g[REG_R15]);
    r.rip = static_cast<uint64_t>(g[REG_RIP]);
    r.rflags = static_cast<uint64_t>(g[REG_EFL]);
    // The kernel packs the selectors into one word: cs, gs, fs, ss, 16 bits each from the bottom.
    const auto selectors = static_cast<uint64_t>(g[REG_CSGSFS]);
    // The top 16 bits (ss) are dropped, as the x86-64 register set has no stack-segment number.
    r.cs = selectors & 0xffff;
    r.gs = (selectors >> 16) & 0xffff;
    r.fs = (selectors >> 32) & 0xffff;
    zvcrash_async_x86_64_exception& e = state->x86_state.exception.x86_64;
    // The trap number is truncated to the record's 16 bits, and the CPU field is set to 0 because
    // the context carries none.
    e.trapno = static_cast<uint16_t>(g[REG_TRAPNO]);
    e.cpu = 0;
    e.err = static_cast<uint32_t>(g[REG_ERR]);
    e.faultvaddr = static_cast<uint64_t>(g[REG_CR2]);
    // All 21 bits are set; the exception record sits outside the mask.
    state->valid_regs = maskOf(ZVCRASH_X86_64_REG_COUNT);
    return ZVCRASH_OK;
#elif defined(__i386__)
    zvcrash_async_thread_state_init(state, ZVCRASH_THREAD_STATE_CPU_X86);
    zvcrash_async_x86_regs& r = state->x86_state.thread.x86;
    r.eax = static_cast<uint32_t>(g[REG_EAX]);
    r.ebx = static_cast<uint32_t>(g[REG_EBX]);
    r.ecx = static_cast<uint32_t>(g[REG_ECX]);
    r.edx = static_cast<uint32_t>(g[REG_EDX]);
    r.edi = static_cast<uint32_t>(g[REG_EDI]);
    r.esi = static_cast<uint32_t>(g[REG_ESI]);
    r.ebp = static_cast<uint32_t>(g[REG_EBP]);
    r.esp = static_cast<uint32_t>(g[REG_ESP]);
    // Stored in the record, but ss has no register number, so no accessor reaches it.
    r.ss = static_cast<uint32_t>(g[REG_SS]);
    r.eflags = static_cast<uint32_t>(g[REG_EFL]);
    r.eip = static_cast<uint32_t>(g[REG_EIP]);
    r.cs = static_cast<uint32_t>(g[REG_CS]);
    r.ds = static_cast<uint32_t>(g[REG_DS]);
    r.es = static_cast<uint32_t>(g[REG_ES]);
    r.fs = static_cast<uint32_t>(g[REG_FS]);
    r.gs = static_cast<uint32_t>(g[REG_GS]);
    zvcrash_async_x86_exception& e = state->x86_state.exception.x86;
    e.trapno = static_cast<uint16_t>(g[REG_TRAPNO]);
    e.cpu = 0;
    e.err = static_cast<uint32_t>(g[REG_ERR]);
    // On 32-bit glibc the fault address is a separate cr2 field of the machine context rather than
    // a gregs slot.
    e.faultvaddr = static_cast<uint32_t>(context->uc_mcontext.cr2);
    // All 16 bits are set, trap number included, since it is filled just above.
    state->valid_regs = maskOf(ZVCRASH_X86_REG_COUNT);
    return ZVCRASH_OK;
#else
    (void)g;
    // On other machines the state is left untouched.
    return ZVCRASH_ERR_NOTSUP;
#endif
}

// The thread rendezvous gives the real definition.
__attribute__((weak)) zvcrash_error_t zvcrash_async_thread_state_mach_thread_init(zvcrash_async_thread_state* state, pid_t thread) {
    (void)state;
    (void)thread;
    // Being weak, this is replaced by any strong definition of the symbol linked into the program;
    // without one, every call reports not supported and leaves the state untouched.
    return ZVCRASH_ERR_NOTSUP;
}

// Called by the capturing routine below with the registers it saved, in register-number order.
extern "C" __attribute__((visibility("hidden"), used)) zvcrash_error_t zvcrash_async_thread_state_current_finish(
    zvcrash_async_thread_state_current_callback callback, void* context, const uintptr_t* regs) {
    // The state lives in this frame, below the capturing routine's frame, which is why it is valid
    // only while the callback runs.
    zvcrash_async_thread_state state;
#if defined(__x86_64__)
    zvcrash_async_thread_state_init(&state, ZVCRASH_THREAD_STATE_CPU_X86_64);
    // set_reg marks each register as it goes, so the mask ends with all 21 bits set, the same as
    // the signal-context path.
    for (zvcrash_async_regnum n = 0; n < ZVCRASH_X86_64_REG_COUNT; ++n) zvcrash_async_thread_state_set_reg(&state, n, regs[n]);
#else
    zvcrash_async_thread_state_init(&state, ZVCRASH_THREAD_STATE_CPU_X86);
    // For x86, slot 10 is the trap number, which the capturing routine stores as 0.
    for (zvcrash_async_regnum n = 0; n < ZVCRASH_X86_REG_COUNT; ++n) zvcrash_async_thread_state_set_reg(&state, n, regs[n]);
#endif
    return callback(&state, context);
}

#if defined(__CET__)
// In builds with control-flow enforcement, each hand-written entry starts with an end-branch
// marker so that indirect calls to it are accepted; otherwise the macros add nothing.
#define ZVCRASH_ENDBR_64 "endbr64\n"
#define ZVCRASH_ENDBR_32 "endbr32\n"
#else
#define ZVCRASH_ENDBR_64 ""
#define ZVCRASH_ENDBR_32 ""
#endif

// The capturing routine keeps a frame-pointer frame described by CFI, saves every register
// into an array in register-number order and hands it to the finishing step. The state it
// records is the caller's right after the call returns: the instruction pointer is the return
// address, the frame pointer the caller's, the stack pointer the caller's once the return address
// is popped. It changes no callee-saved register, so those are also the caller's.
#if defined(__x86_64__)
__asm__(
    ".pushsection .text\n"
    ".globl zvcrash_async_thread_state_current\n"
    ".type zvcrash_async_thread_state_current, @function\n"
    ".p2align 4\n"
    "zvcrash_async_thread_state_current:\n"
    ".cfi_startproc\n" ZVCRASH_ENDBR_64
    "pushq %rbp\n"
    ".cfi_def_cfa_offset 16\n"
    ".cfi_offset %rbp, -16\n"
    "movq %rsp, %rbp\n"
    ".cfi_def_cfa_register %rbp\n"
    // 21 registers of 8 bytes, rounded up to keep the stack 16-byte aligned for the call.
    "subq $176, %rsp\n"
    "movq %rax, 24(%rsp)\n"
    "movq %rbx, 32(%rsp)\n"
    "movq %rcx, 40(%rsp)\n"
    "movq %rdx, 48(%rsp)\n"
    "movq %rdi, 56(%rsp)\n"
    "movq %rsi, 64(%rsp)\n"
    "movq %r8, 72(%rsp)\n"
    "movq %r9, 80(%rsp)\n"
    "movq %r10, 88(%rsp)\n"
    "movq %r11, 96(%rsp)\n"
    "movq %r12, 104(%rsp)\n"
    "movq %r13, 112(%rsp)\n"
    "movq %r14, 120(%rsp)\n"
    "movq %r15, 128(%rsp)\n"
    "pushfq\n"
    "popq 136(%rsp)\n"
    "movq 8(%rbp), %rax\n"
    "movq %rax, 0(%rsp)\n"
    "movq 0(%rbp), %rax\n"
    "movq %rax, 8(%rsp)\n"
    "leaq 16(%rbp), %rax\n"
    "movq %rax, 16(%rsp)\n"
    "xorl %eax, %eax\n"
    "movw %cs, %ax\n"
    "movq %rax, 144(%rsp)\n"
    "movw %fs, %ax\n"
    "movq %rax, 152(%rsp)\n"
    "movw %gs, %ax\n"
    "movq %rax, 160(%rsp)\n"
    // callback and context are still in rdi and rsi.
    "movq %rsp, %rdx\n"
    "call zvcrash_async_thread_state_current_finish\n"
    "leave\n"
    ".cfi_def_cfa %rsp, 8\n"
    "ret\n"
    ".cfi_endproc\n"
    ".size zvcrash_async_thread_state_current, .-zvcrash_async_thread_state_current\n"
    ".popsection\n");
#elif defined(__i386__)
// On entry esp is E, with the return address at E and callback and context at E+4 and E+8. After
// pushing ebp, ebp is E-4, so 4(%ebp) is the return address, 8(%ebp) and 12(%ebp) are the two
// arguments, and leal 8(%ebp) gives E+4, the caller's esp after ret. Slot n of the array is at
// 16+4n(%esp). The pushfl/popl pair lands on slot 9 because popl addresses memory after esp is
// restored. With E at 12 mod 16 after an aligned call, the push and subl 88 bring esp to 0 mod 16.
__asm__(
    ".pushsection .text\n"
    ".globl zvcrash_async_thread_state_current\n"
    ".type zvcrash_async_thread_state_current, @function\n"
    ".p2align 4\n"
    "zvcrash_async_thread_state_current:\n"
    ".cfi_startproc\n" ZVCRASH_ENDBR_32
    "pushl %ebp\n"
    ".cfi_def_cfa_offset 8\n"
    ".cfi_offset %ebp, -8\n"
    "movl %esp, %ebp\n"
    ".cfi_def_cfa_register %ebp\n"
    // Three outgoing arguments, padding, then 16 registers of 4 bytes at 16(%esp): the stack
    // stays 16-byte aligned for the call.
    "subl $88, %esp\n"
    "movl %eax, 28(%esp)\n"
    "movl %edx, 32(%esp)\n"
    "movl %ecx, 36(%esp)\n"
    "movl %ebx, 40(%esp)\n"
    "movl %esi, 44(%esp)\n"
    "movl %edi, 48(%esp)\n"
    "pushfl\n"
    "popl 52(%esp)\n"
    "movl $0, 56(%esp)\n"
    "movl 4(%ebp), %eax\n"
    "movl %eax, 16(%esp)\n"
    "movl 0(%ebp), %eax\n"
    "movl %eax, 20(%esp)\n"
    "leal 8(%ebp), %eax\n"
    "movl %eax, 24(%esp)\n"
    "xorl %eax, %eax\n"
    "movw %cs, %ax\n"
    "movl %eax, 60(%esp)\n"
    "movw %ds, %ax\n"
    "movl %eax, 64(%esp)\n"
    "movw %es, %ax\n"
    "movl %eax, 68(%esp)\n"
    "movw %fs, %ax\n"
    "movl %eax, 72(%esp)\n"
    "movw %gs, %ax\n"
    "movl %eax, 76(%esp)\n"
    "movl 8(%ebp), %eax\n"
    "movl %eax, 0(%esp)\n"
    "movl 12(%ebp), %eax\n"
    "movl %eax, 4(%esp)\n"
    "leal 16(%esp), %eax\n"
    "movl %eax, 8(%esp)\n"
    "call zvcrash_async_thread_state_current_finish\n"
    "leave\n"
    ".cfi_def_cfa %esp, 4\n"
    "ret\n"
    ".cfi_endproc\n"
    ".size zvcrash_async_thread_state_current, .-zvcrash_async_thread_state_current\n"
    ".popsection\n");
#else
// Other machines: the callback is never called.
zvcrash_error_t zvcrash_async_thread_state_current(zvcrash_async_thread_state_current_callback callback, void* context) {
    (void)callback;
    (void)context;
    return ZVCRASH_ERR_NOTSUP;
}
#endif

// Numbers from 64 up are ignored, matching has_reg's bound and keeping the shift defined.
void zvcrash_async_thread_state_clear_reg(zvcrash_async_thread_state* state, zvcrash_async_regnum regnum) {
    if (regnum < 64) state->valid_regs &= ~(uint64_t{1} << regnum);
}

// Stored values stay; only the mask forgets them, so get_reg still returns the old numbers.
void zvcrash_async_thread_state_clear_all_regs(zvcrash_async_thread_state* state) { state->valid_regs = 0; }

namespace zvcrash::async::detail {

// The state is only read through the cast pointer; the trap number comes from the exception
// record, zero-extended.
uint64_t x86GetReg(const zvcrash_async_thread_state* state, zvcrash_async_regnum regnum) {
    if (regnum == ZVCRASH_X86_TRAPNO) return state->x86_state.exception.x86.trapno;
    return *x86Field(const_cast<zvcrash_async_thread_state*>(state), regnum);
}

// Values are truncated: 0x100000005 stored in eax reads back as 5, and the trap number keeps only
// 16 bits.
void x86SetReg(zvcrash_async_thread_state* state, zvcrash_async_regnum regnum, uint64_t value) {
    if (regnum == ZVCRASH_X86_TRAPNO) {
        state->x86_state.exception.x86.trapno = static_cast<uint16_t>(value);
    } else {
        *x86Field(state, regnum) = static_cast<uint32_t>(value);
    }
}

}  // namespace zvcrash::async::detail

// Names are static strings. The bound is checked per register set, so 16 gives "r15" for x86-64
// but aborts for x86.
const char* zvcrash_async_thread_state_get_reg_name(const zvcrash_async_thread_state* state, zvcrash_async_regnum regnum) {
    if (isX86(state)) {
        if (regnum >= ZVCRASH_X86_REG_COUNT) abort();
        return x86Names[regnum];
    }
    if (regnum >= ZVCRASH_X86_64_REG_COUNT) abort();
    return x86_64Names[regnum];
}

size_t zvcrash_async_thread_state_get_reg_count(const zvcrash_async_thread_state* state) {
    return isX86(state) ? ZVCRASH_X86_REG_COUNT : ZVCRASH_X86_64_REG_COUNT;
}

zvcrash_async_thread_stack_direction_t zvcrash_async_thread_state_get_stack_direction(const zvcrash_async_thread_state* state) {
    return state->stack_direction;
}

// The value init set: 4 for x86, 8 for x86-64.
size_t zvcrash_async_thread_state_get_greg_size(const zvcrash_async_thread_state* state) { return static_cast<size_t>(state->greg_size); }

void zvcrash_async_thread_state_clear_volatile_regs(zvcrash_async_thread_state* state) {
    // For x86 the kept bits are 1, 2, 6, 7 and 8, mask 0x1C6.
    constexpr uint64_t x86Kept = (uint64_t{1} << ZVCRASH_X86_EBX) | (uint64_t{1} << ZVCRASH_X86_EBP) | (uint64_t{1} << ZVCRASH_X86_ESI) |
                                 (uint64_t{1} << ZVCRASH_X86_EDI) | (uint64_t{1} << ZVCRASH_X86_ESP);
    // For x86-64 the kept bits are 1, 2, 4 and 13 to 16, mask 0x1E016.
    constexpr uint64_t x86_64Kept = (uint64_t{1} << ZVCRASH_X86_64_RBX) | (uint64_t{1} << ZVCRASH_X86_64_RSP) |
                                    (uint64_t{1} << ZVCRASH_X86_64_RBP) | (uint64_t{1} << ZVCRASH_X86_64_R12) |
                                    (uint64_t{1} << ZVCRASH_X86_64_R13) | (uint64_t{1} << ZVCRASH_X86_64_R14) |
                                    (uint64_t{1} << ZVCRASH_X86_64_R15);
    // Only clears bits, so a register that was not valid before stays invalid.
    state->valid_regs &= isX86(state) ? x86Kept : x86_64Kept;
}

bool zvcrash_async_thread_state_map_dwarf_to_reg(const zvcrash_async_thread_state* state, uint64_t dwarf_reg,
                                                 zvcrash_async_regnum* regnum) {
    if (isX86(state)) return findDwarf(x86Dwarf, dwarf_reg, regnum);
    // The bound check comes first so the index is never read past slot 55. E.g. DWARF 16, the
    // return-address column, has slot 0 and gives false, while 49 reads 18 and yields register 17,
    // rflags.
    if (dwarf_reg >= kX86_64DwarfLimit || x86_64ByDwarf.regnumPlusOne[dwarf_reg] == 0) return false;
    *regnum = x86_64ByDwarf.regnumPlusOne[dwarf_reg] - 1u;
    return true;
}

bool zvcrash_async_thread_state_map_reg_to_dwarf(const zvcrash_async_thread_state* state, zvcrash_async_regnum regnum,
                                                 uint64_t* dwarf_reg) {
    // Both branches scan the pair tables; only the DWARF-to-register direction has an index for
    // x86-64.
    return isX86(state) ? findReg(x86Dwarf, regnum, dwarf_reg) : findReg(x86_64Dwarf, regnum, dwarf_reg);
}
