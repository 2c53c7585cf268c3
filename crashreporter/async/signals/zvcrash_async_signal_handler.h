// The one handler installed for every signal the reporter asks for, and the chain of callbacks
// it runs: callbacks read lock-free from a list under a reader count, and at the end of the
// chain the actions that were installed before ours.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

struct zvcrash_signal_handler_callback;

// A callback of the chain: true when it handled the signal. It may pass the signal on to the rest
// of the chain with zvcrash_signal_callback_invoke(next, ...); next is null for the last entry.
using zvcrash_signal_handler_callback_func = bool (*)(int signo, siginfo_t* info, void* uap, void* context,
                                                      zvcrash_signal_handler_callback* next);

// The rest of the chain after one entry.
struct zvcrash_signal_handler_callback {
    bool (*dispatch)(int signo, siginfo_t* info, void* uap, const void* current);
    const void* current;
};

// Runs the rest of the chain; false with no next. Safe at crash time.
bool zvcrash_signal_callback_invoke(zvcrash_signal_handler_callback* next, int signo, siginfo_t* info, void* uap);

// Registration, for the reporter's facade. Each step says whether it took.
// Adds {callback, context} in front of every other callback. Not safe at crash time: allocates.
void zvcrash_async_signal_handler_prepend_callback(zvcrash_signal_handler_callback_func callback, void* context);
// Adds the forwarder to the actions installed before ours at the end of the chain.
// Not safe at crash time: allocates.
void zvcrash_async_signal_handler_append_forwarder();
// Whether the common handler is already installed for signo. Safe at crash time.
bool zvcrash_async_signal_handler_is_installed(int signo);
// Installs the common handler for signo (SA_ONSTACK | SA_SIGINFO, every signal held back while it
// runs) and keeps the action it replaces; false with errno set when sigaction fails. The first
// call also reserves the handler's own stack (below). Not safe at crash time: allocates and maps.
bool zvcrash_async_signal_handler_install(int signo);
// Empties both lists; the installed actions stay. Not safe at crash time: takes the lists' locks.
void zvcrash_async_signal_handler_reset();

// The common handler: runs the chain, and raises the signal again when nobody handled it. Tests
// call it directly. Safe at crash time.
extern "C" void zvcrash_async_signal_handler_entry(int signo, siginfo_t* info, void* uap);

// What is installed for each signal: the first code the kernel runs, which may be on a host
// thread's own alternate stack with a few hundred bytes left. It leaves that stack at once for
// one reserved at install (ZVCRASH_SIGNAL_STACK_SIZE, a guard page below it) and runs the entry
// there; one thread at a time holds it, and a thread that finds it held waits for it. A thread of
// another process that shares this memory (a vfork child, a clone(CLONE_VM) child), which the
// reserved words tell apart, runs nothing of ours: it puts the signal back to its default action,
// raises it and returns, so that it ends as it would have without us and changes nothing the
// parent sees. Before install, or without the reserved stack, the entry runs where it is called.
// Safe at crash time.
extern "C" void zvcrash_async_signal_handler_trampoline(int signo, siginfo_t* info, void* uap);

// The size of the reserved stack, guard page not counted: room for the whole report write, which
// a thread's own 64 KiB alternate stack holds with the kernel's frame on it, several times over.
constexpr size_t ZVCRASH_SIGNAL_STACK_SIZE = 256 * 1024;

// A signal that a thread waiting for the reserved stack still takes while it waits (0: none), so
// that it can be asked for its registers; only when the stack it waits on has room for another
// frame, and the thread did not block it itself before the signal that brought it here.
// Not safe at crash time: meant for set-up.
void zvcrash_async_signal_handler_set_waiter_signal(int signo);

// Whether the caller runs on the reserved stack. Safe at crash time.
bool zvcrash_async_signal_handler_on_reserved_stack();

// Makes the calling thread the holder of *word (a thread id; 0: nobody). While another thread of
// this process holds it, waits; a holder that is no longer a thread of this process (it ended
// without letting go, or the word was copied from another process) is taken over. False, with
// the word left alone, when the calling thread already holds it. Safe at crash time.
bool zvcrash_async_signal_claim(int32_t* word);
