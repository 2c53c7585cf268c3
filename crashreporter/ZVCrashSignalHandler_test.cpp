/*
 * Tests of the shared signal handler, each run through runInChild so that a crash or a re-raised
 * signal ends only a forked child; the parent then checks how the child ended and the text it
 * wrote to its descriptor. Callbacks find that descriptor through their context, a pointer to a
 * static int, while the plain handler reads the global childOutput. The cases cover a head
 * callback that stops the chain, forwarders over saved default and ignore actions, repeated
 * registration, reporting a stack overflow and refusing an uncatchable signal.
 */
#include "crashreporter/ZVCrashSignalHandler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>

#include "crashreporter/CrashChildTesting.h"

namespace zvcrash {
namespace {

using testing::runInChild;
using testing::writeText;

// The descriptor the running child reports through, for handlers that get no context.
int childOutput = -1;

void earlierHandler(int) { writeText(childOutput, "earlier;"); }

// Like the reporter's own: says what it saw and never forwards.
bool reportAndStop(int signo, siginfo_t*, void*, void* context, zvcrash_signal_handler_callback*) {
    // A SIGSEGV check tells the fault apart from other signals; returning false ends the chain
    // here, so no saved action runs.
    writeText(*static_cast<int*>(context), signo == SIGSEGV ? "reported SIGSEGV;" : "reported;");
    return false;
}

bool noteAndForward(int signo, siginfo_t* info, void* uap, void* context, zvcrash_signal_handler_callback* next) {
    writeText(*static_cast<int*>(context), "seen;");
    // Returns whatever the rest of the chain reports, so the outcome is decided by the callbacks
    // and saved actions behind this one.
    return zvcrash_signal_callback_invoke(next, signo, info, uap);
}

bool noteStack(int, siginfo_t*, void*, void* context, zvcrash_signal_handler_callback*) {
    writeText(*static_cast<int*>(context),
              zvcrash_async_signal_handler_on_reserved_stack() ? "on the handler's own stack;" : "on the thread's stack;");
    return false;
}

// sa_flags stays zero, so the handler is a one-argument sa_handler, not an SA_SIGINFO action.
void installPlainHandler(int signo, void (*handler)(int)) {
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signo, &action, nullptr);
}

// Volatile, so the compiler cannot see the address and must emit the store that faults.
volatile uintptr_t lowAddress = 0x10;

__attribute__((noinline)) void storeToLowAddress() { *reinterpret_cast<volatile int*>(lowAddress) = 1; }

// Deeper than any stack; the limit only keeps the compiler from calling it endless.
volatile int recursionLimit = 1 << 30;

__attribute__((noinline)) int recurseUntilTheStackEnds(int depth) {
    // The volatile frame and the addition after the call keep every call's frame alive, so the
    // recursion is not turned into a loop and really exhausts the stack.
    volatile char frame[256];
    frame[depth % sizeof(frame)] = static_cast<char>(depth);
    if (depth >= recursionLimit) return frame[0];
    return recurseUntilTheStackEnds(depth + 1) + frame[0];
}

TEST(ZVCrashSignalHandler, ACallbackAtTheHeadThatDoesNotForwardLetsTheDefaultActionEndTheProcess) {
    auto outcome = runInChild([](int fd) {
        childOutput = fd;
        installPlainHandler(SIGSEGV, earlierHandler);
        // Static so the context pointer stays valid for as long as the handler may run.
        static int context;
        context = fd;
        ASSERT_TRUE(ZVCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGSEGV, reportAndStop, &context));
        // The head callback reports and stops, so earlierHandler never runs and the default action
        // kills the child before it writes "survived;".
        storeToLowAddress();
        writeText(fd, "survived;");
    });
    EXPECT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    EXPECT_EQ("reported SIGSEGV;", outcome.output);
}

TEST(ZVCrashSignalHandler, ForwardersOverADefaultActionRaiseTheSignalAgainOnce) {
    auto outcome = runInChild([](int fd) {
        static int context;
        context = fd;
        installPlainHandler(SIGUSR1, SIG_DFL);
        ASSERT_TRUE(ZVCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGUSR1, noteAndForward, &context));
        // The forwarder reaches the saved SIG_DFL, which raises SIGUSR1 again; the child dies of
        // it with exactly one "seen;".
        raise(SIGUSR1);
        writeText(fd, "survived;");
    });
    EXPECT_TRUE(outcome.signaled(SIGUSR1)) << outcome.describe();
    EXPECT_EQ("seen;", outcome.output);
}

TEST(ZVCrashSignalHandler, RegisteringTwiceInstallsOnceAndKeepsTheFirstSavedAction) {
    auto outcome = runInChild([](int fd) {
        childOutput = fd;
        installPlainHandler(SIGUSR1, earlierHandler);
        auto& handler = ZVCrashSignalHandler::sharedHandler();
        ASSERT_TRUE(handler.registerHandlerWithSignal(SIGUSR1));
        // The second call must not save our own trampoline as the earlier action, or raising would
        // loop back into us.
        ASSERT_TRUE(handler.registerHandlerWithSignal(SIGUSR1));
        struct sigaction installed;
        sigaction(SIGUSR1, nullptr, &installed);
        // Reads the installed action back to confirm the common handler is in place before the
        // signal is raised.
        if (installed.sa_sigaction == zvcrash_async_signal_handler_trampoline) writeText(fd, "ours;");
        raise(SIGUSR1);
        writeText(fd, "survived;");
    });
    EXPECT_TRUE(outcome.exited(0)) << outcome.describe();
    // The two forwarders hand the signal on once, to the handler that was there first.
    EXPECT_EQ("ours;earlier;survived;", outcome.output);
}

TEST(ZVCrashSignalHandler, ASavedIgnoreCountsAsHandled) {
    auto outcome = runInChild([](int fd) {
        installPlainHandler(SIGUSR2, SIG_IGN);
        // With SIG_IGN saved, the forwarder treats the signal as handled, so the child carries on
        // and exits normally.
        ASSERT_TRUE(ZVCrashSignalHandler::sharedHandler().registerHandlerWithSignal(SIGUSR2));
        raise(SIGUSR2);
        writeText(fd, "survived;");
    });
    EXPECT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ("survived;", outcome.output);
}

// The kernel enters the handler on the alternate stack, which it leaves at once for its own.
TEST(ZVCrashSignalHandler, AStackOverflowOnTheRegisteringThreadIsHandledOnTheHandlersOwnStack) {
    auto outcome = runInChild([](int fd) {
        static int context;
        context = fd;
        ASSERT_TRUE(ZVCrashSignalHandler::sharedHandler().registerHandlerForSignal(SIGSEGV, noteStack, &context));
        // Only the alternate stack from registration lets the handler run once this thread's stack
        // is gone.
        recurseUntilTheStackEnds(0);
    });
    EXPECT_TRUE(outcome.signaled(SIGSEGV)) << outcome.describe();
    EXPECT_EQ("on the handler's own stack;", outcome.output);
}

TEST(ZVCrashSignalHandler, ASignalThatCannotBeCaughtIsRefusedWithTheSystemsReason) {
    auto outcome = runInChild([](int fd) {
        std::optional<ZVCrashReporterError> error;
        // Success here leaves the output empty, so the expectation below fails.
        if (ZVCrashSignalHandler::sharedHandler().registerHandlerWithSignal(SIGKILL, &error)) return;
        writeText(fd, error->message().c_str());
        writeText(fd, ";");
        writeText(fd, std::to_string(error->code()).c_str());
        writeText(fd, ";");
        writeText(fd, error->underlyingError()->domain().c_str());
        // The errno underneath is checked against EINVAL, the value sigaction gives for SIGKILL.
        writeText(fd, error->underlyingError()->code() == EINVAL ? ";EINVAL" : ";other");
    });
    EXPECT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ("Failed to register signal handler;1;NSPOSIXErrorDomain;EINVAL", outcome.output);
}

}  // namespace
}  // namespace zvcrash
