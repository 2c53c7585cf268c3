#include "crashreporter/async/threads/zvcrash_async_thread_rendezvous.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "crashreporter/async/memory/zvcrash_async_atomic.h"
#include "crashreporter/async/threads/zvcrash_async_thread_list.h"
#include "crashreporter/async/threads/zvcrash_async_thread_state.h"

namespace {

// A slot's word: thread id in the low 32 bits, the asking round in the next 24, the phase on top.
// One word, so that a thread claims its slot with one compare-and-swap that cannot mix a stale
// thread id with a new round.
enum Phase : uint64_t {
    PHASE_FREE = 0,
    PHASE_ASKED = 1,
    PHASE_CLAIMED = 2,  // the thread is in its handler, about to answer
    PHASE_ANSWERED = 3,
    PHASE_LEFT = 4,
    PHASE_ABANDONED = 5,  // the round ended before the thread claimed it
    PHASE_LISTED = 6,  // listed only: the signal was not ours to send, or the thread could not take it
};
constexpr uint32_t kRoundMask = 0xffffff;
// How long to wait for answers before asking the silent threads again, under a runtime that
// defers signals.
constexpr uint64_t kResendNs = 5'000'000;

uint64_t pack(pid_t thread, uint32_t round, Phase phase) {
    return uint64_t{static_cast<uint32_t>(thread)} | (uint64_t{round & kRoundMask} << 32) | (uint64_t{phase} << 56);
}
pid_t threadOf(uint64_t word) { return static_cast<pid_t>(static_cast<uint32_t>(word)); }
uint32_t roundOf(uint64_t word) { return static_cast<uint32_t>(word >> 32) & kRoundMask; }
Phase phaseOf(uint64_t word) { return static_cast<Phase>(word >> 56); }
uint64_t withPhase(uint64_t word, Phase phase) { return (word & ((uint64_t{1} << 56) - 1)) | (uint64_t{phase} << 56); }

using zvcrash::async::load;
using zvcrash::async::store;

// Whether *at held expected and now holds desired. Safe at crash time.
bool swap(uint64_t* at, uint64_t expected, uint64_t desired) {
    return __atomic_compare_exchange_n(at, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

zvcrash_async_thread_table g_own{};
zvcrash_async_thread_table* g_installed = &g_own;
int g_signal = 0;
uint32_t g_prepared = 0;
uint32_t g_busy = 0;
uint32_t g_round = 0;
// Futex words: the round that holds the asked threads (0 when none), and two counters.
uint32_t g_gate = 0;
uint32_t g_answers = 0;
uint32_t g_left = 0;
// Threads the last round found past the table's capacity.
uint32_t g_leftOut = 0;

// From thread id to slot, so that neither a handler nor a register read looks through every
// slot: thousands of threads would make a round quadratic. Open addressing over twice as many
// buckets as slots; a bucket holds a round in its high half and its slot's index + 1 in the low
// one, and a bucket of another round counts as empty, so a round needs no clearing. Only the
// asking thread adds, a handler or a reader only looks; the slot's own word stays the truth.
uint64_t* g_index = nullptr;
uint32_t g_indexMask = 0;
// Buckets filled in this round: a thread gone before its signal leaves its bucket behind.
uint32_t g_indexed = 0;

}  // namespace

namespace {

// The first bucket to look in for a thread. Safe at crash time.
uint32_t bucketOf(pid_t thread) { return (static_cast<uint32_t>(thread) * 2654435761u) & g_indexMask; }

// The slot of this round's table that holds thread with a word that passes accept, else null.
// Safe at crash time.
zvcrash_async_thread_slot* indexedSlot(pid_t thread, uint32_t round, bool (*accept)(uint64_t word)) {
    if (g_index == nullptr) return nullptr;
    uint32_t bucket = bucketOf(thread);
    for (uint32_t probes = 0; probes <= g_indexMask; ++probes, bucket = (bucket + 1) & g_indexMask) {
        const uint64_t entry = load(&g_index[bucket]);
        if (static_cast<uint32_t>(entry >> 32) != round) return nullptr;
        const uint32_t index = static_cast<uint32_t>(entry) - 1;
        if (index >= g_own.capacity) continue;
        const uint64_t word = load(&g_own.slots[index].word);
        if (threadOf(word) == thread && accept(word)) return &g_own.slots[index];
    }
    return nullptr;
}

// Files the slot at index under thread for this round; false when the index is full. Only the
// asking thread adds. Safe at crash time.
bool indexSlot(pid_t thread, uint32_t round, uint32_t index) {
    if (g_indexed >= g_indexMask) return false;
    uint32_t bucket = bucketOf(thread);
    while (static_cast<uint32_t>(load(&g_index[bucket]) >> 32) == round) bucket = (bucket + 1) & g_indexMask;
    store(&g_index[bucket], (uint64_t{round} << 32) | (uint64_t{index} + 1));
    ++g_indexed;
    return true;
}

// Waits until *counter reaches target or the deadline passes.
void waitForCount(uint32_t* counter, uint32_t target, uint64_t deadline) {
    for (;;) {
        const uint32_t seen = load(counter);
        if (seen >= target) return;
        const uint64_t now = zvcrash_async_monotonic_ns();
        if (now >= deadline) return;
        zvcrash_async_futex_wait(counter, seen, deadline - now);
    }
}

void leave(uint64_t* slotWord, uint64_t word) {
    store(slotWord, withPhase(word, PHASE_LEFT));
    __atomic_fetch_add(&g_left, 1, __ATOMIC_SEQ_CST);
    zvcrash_async_futex_wake(&g_left);
}

// Runs on each asked thread.
void onRendezvousSignal(int, siginfo_t* info, void* rawContext) {
    const int savedErrno = errno;
    if (info->si_code != SI_TKILL || info->si_pid != getpid()) {
        errno = savedErrno;
        return;
    }
    const pid_t self = zvcrash_async_current_thread_port();
    zvcrash_async_thread_slot* slot = nullptr;
    uint64_t word = 0;
    // Losing the race for the slot means the round ended without us; a signal left pending from
    // an earlier round lands here too.
    slot = indexedSlot(self, load(&g_round), [](uint64_t seen) { return phaseOf(seen) == PHASE_ASKED; });
    if (slot != nullptr) {
        word = load(&slot->word);
        if (phaseOf(word) != PHASE_ASKED || !swap(&slot->word, word, withPhase(word, PHASE_CLAIMED))) slot = nullptr;
    }
    if (slot == nullptr) {
        errno = savedErrno;
        return;
    }
    const uint32_t round = roundOf(word);
    if (load(&g_gate) == round) {
        const auto* context = static_cast<const ucontext_t*>(rawContext);
        zvcrash_async_memcpy(&slot->context, &context->uc_mcontext, sizeof slot->context);
        // The floating-point area lives in this signal frame, which is gone once we return.
        slot->context.fpregs = nullptr;
        store(&slot->word, withPhase(word, PHASE_ANSWERED));
        __atomic_fetch_add(&g_answers, 1, __ATOMIC_SEQ_CST);
        zvcrash_async_futex_wake(&g_answers);
        while (load(&g_gate) == round) zvcrash_async_futex_wait(&g_gate, round, 0);
    }
    leave(&slot->word, word);
    errno = savedErrno;
}

// What a suspend asks in one round, as it visits the listed threads.
struct Asking {
    pid_t self;
    pid_t process;
    int signal;
    uint32_t round;
    uint32_t count;
    uint32_t sent;
    bool owned;
};

// Gives the thread a slot of the round and sends it the signal, or only lists it when the signal
// is not ours or the thread would not run our handler for it. Safe at crash time.
void askThread(pid_t thread, void* raw) {
    auto* asking = static_cast<Asking*>(raw);
    if (thread == asking->self) return;
    const uint32_t index = asking->count;
    if (index == g_own.capacity || !indexSlot(thread, asking->round, index)) {
        store(&g_leftOut, load(&g_leftOut) + 1);
        return;
    }
    zvcrash_async_thread_slot* slot = &g_own.slots[index];
    if (!asking->owned) {
        store(&slot->word, pack(thread, asking->round, PHASE_LISTED));
        store(&g_own.count, ++asking->count);
        return;
    }
    // A thread that would never answer is not waited for, and one that waits for the signal in
    // sigwaitinfo would hand it to the program as its own.
    if (zvcrash_async_thread_reach_of(thread, asking->signal) != ZVCRASH_THREAD_REACHED) {
        store(&slot->word, pack(thread, asking->round, PHASE_LISTED));
        store(&g_own.count, ++asking->count);
        return;
    }
    store(&slot->word, pack(thread, asking->round, PHASE_ASKED));
    store(&g_own.count, ++asking->count);
    if (syscall(SYS_tgkill, asking->process, thread, asking->signal) != 0) {
        // Gone since the listing: it has nothing left to report.
        store(&slot->word, uint64_t{0});
        store(&g_own.count, --asking->count);
        return;
    }
    ++asking->sent;
}

}  // namespace

zvcrash_error_t zvcrash_async_thread_rendezvous_prepare(uint32_t capacity) {
    static std::mutex preparing;
    std::lock_guard<std::mutex> hold(preparing);
    if (load(&g_prepared) != 0) return ZVCRASH_OK;
    if (capacity == 0) capacity = ZVCRASH_THREAD_RENDEZVOUS_DEFAULT_CAPACITY;

    const int chosen = zvcrash_async_unused_realtime_signal();
    if (chosen == 0) return ZVCRASH_ERR_INTERNAL;

    // Address space only: pages come as a round first writes them.
    const size_t length = size_t{capacity} * sizeof(zvcrash_async_thread_slot);
    void* slots = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (slots == MAP_FAILED) return ZVCRASH_ERR_NOMEM;
    uint32_t buckets = 2;
    while (buckets < 2 * uint64_t{capacity} && buckets < (1u << 31)) buckets *= 2;
    const size_t indexLength = size_t{buckets} * sizeof(uint64_t);
    void* index = mmap(nullptr, indexLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (index == MAP_FAILED) {
        munmap(slots, length);
        return ZVCRASH_ERR_NOMEM;
    }
    g_own.slots = static_cast<zvcrash_async_thread_slot*>(slots);
    g_own.capacity = capacity;
    store(&g_own.count, 0u);
    g_index = static_cast<uint64_t*>(index);
    g_indexMask = buckets - 1;

    struct sigaction action = {};
    action.sa_sigaction = onRendezvousSignal;
    // Not held back while the handler runs: a thread still leaving the handler of the last round
    // would otherwise show the signal blocked to the next one, and be passed over. A signal that
    // comes in meanwhile finds its slot taken, or claims the new round's, and returns.
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    if (sigaction(chosen, &action, nullptr) != 0) {
        munmap(slots, length);
        munmap(index, indexLength);
        g_own.slots = nullptr;
        g_own.capacity = 0;
        g_index = nullptr;
        g_indexMask = 0;
        return ZVCRASH_ERR_INTERNAL;
    }
    store(&g_signal, chosen);
    store(&g_prepared, 1u);
    return ZVCRASH_OK;
}

int zvcrash_async_thread_rendezvous_signal() { return load(&g_signal); }

bool zvcrash_async_thread_rendezvous_owned() { return zvcrash_async_signal_runs(load(&g_signal), onRendezvousSignal); }

zvcrash_error_t zvcrash_async_thread_rendezvous_suspend() {
    if (load(&g_prepared) == 0) return ZVCRASH_ERR_INTERNAL;
    uint32_t idle = 0;
    if (!__atomic_compare_exchange_n(&g_busy, &idle, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return ZVCRASH_ERR_INTERNAL;

    uint32_t round = (load(&g_round) + 1) & kRoundMask;
    if (round == 0) round = 1;
    store(&g_round, round);
    store(&g_answers, 0u);
    store(&g_left, 0u);
    store(&g_leftOut, 0u);
    store(&g_own.count, 0u);
    g_indexed = 0;
    store(&g_gate, round);

    // A program that took the signal over would have its own handler run by the crash, which
    // may end the process before the report is written.
    Asking asking = {zvcrash_async_current_thread_port(), getpid(), load(&g_signal), round, 0, 0, zvcrash_async_thread_rendezvous_owned()};
    if (!zvcrash_async_thread_list_visit(askThread, &asking)) {
        store(&g_gate, 0u);
        store(&g_busy, 0u);
        return ZVCRASH_ERR_INTERNAL;
    }
    const uint32_t count = asking.count;
    const uint32_t sent = asking.sent;
    const pid_t process = asking.process;
    const int signal = asking.signal;

    // The kernel never loses a signal, so without a runtime that defers them the answers are only
    // waited for. ThreadSanitizer's can hold one back while the thread sleeps in a system call:
    // there the silent threads are asked again between slices. A repeated signal that finds its
    // slot taken does nothing.
    const uint64_t deadline = zvcrash_async_monotonic_ns() + ZVCRASH_THREAD_RENDEZVOUS_WAIT_NS;
    for (;;) {
        const uint64_t now = zvcrash_async_monotonic_ns();
        const uint64_t sliceEnd = !zvcrash_async_signals_deferred_by_runtime() ? deadline
                                  : now + kResendNs < deadline                 ? now + kResendNs
                                                                               : deadline;
        waitForCount(&g_answers, sent, sliceEnd);
        if (load(&g_answers) >= sent || sliceEnd >= deadline) break;
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t word = load(&g_own.slots[i].word);
            if (phaseOf(word) != PHASE_ASKED) continue;
            // The signal already sent may still be on its way through the runtime, which blocks
            // every signal while it runs a handler it held back; a thread that began to wait for
            // the signal meanwhile is not given another.
            if (zvcrash_async_thread_reach_of(threadOf(word), signal) == ZVCRASH_THREAD_REACHED) {
                syscall(SYS_tgkill, process, threadOf(word), signal);
            }
        }
    }
    return ZVCRASH_OK;
}

uint32_t zvcrash_async_thread_rendezvous_count() { return load(&g_own.count); }

pid_t zvcrash_async_thread_rendezvous_thread(uint32_t index) {
    if (index >= load(&g_own.count)) return 0;
    return threadOf(load(&g_own.slots[index].word));
}

bool zvcrash_async_thread_rendezvous_asked(uint32_t index) {
    if (index >= load(&g_own.count)) return false;
    return phaseOf(load(&g_own.slots[index].word)) != PHASE_LISTED;
}

bool zvcrash_async_thread_rendezvous_answered(uint32_t index) {
    if (index >= load(&g_own.count)) return false;
    return phaseOf(load(&g_own.slots[index].word)) == PHASE_ANSWERED;
}

uint32_t zvcrash_async_thread_rendezvous_left_out() { return load(&g_leftOut); }

void zvcrash_async_thread_rendezvous_resume() {
    if (load(&g_busy) == 0) return;
    store(&g_gate, 0u);
    zvcrash_async_futex_wake(&g_gate);
    // Settle every slot: one not claimed yet is abandoned, so that its late signal finds
    // nothing to do; one claimed will leave, and is waited for.
    const uint32_t count = load(&g_own.count);
    uint32_t leaving = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t* word = &g_own.slots[i].word;
        for (;;) {
            const uint64_t seen = load(word);
            if (phaseOf(seen) == PHASE_ASKED) {
                if (swap(word, seen, withPhase(seen, PHASE_ABANDONED))) break;
                continue;
            }
            if (phaseOf(seen) == PHASE_CLAIMED || phaseOf(seen) == PHASE_ANSWERED || phaseOf(seen) == PHASE_LEFT) ++leaving;
            break;
        }
    }
    const uint64_t deadline = zvcrash_async_monotonic_ns() + ZVCRASH_THREAD_RENDEZVOUS_WAIT_NS;
    waitForCount(&g_left, leaving, deadline);
    // ThreadSanitizer's runtime runs a handler it held back with every signal blocked, and
    // unblocks them only once ours has returned: until then the thread seems to block the signal,
    // and a round that follows would pass it over.
    if (zvcrash_async_signals_deferred_by_runtime()) {
        const int signal = load(&g_signal);
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t word = load(&g_own.slots[i].word);
            if (phaseOf(word) != PHASE_LEFT) continue;
            while (zvcrash_async_thread_reach_of(threadOf(word), signal) == ZVCRASH_THREAD_BLOCKS &&
                   zvcrash_async_monotonic_ns() < deadline) {
                const timespec pause{0, 1'000'000};
                nanosleep(&pause, nullptr);
            }
        }
    }
    store(&g_busy, 0u);
}

zvcrash_async_thread_table* zvcrash_async_thread_table_install(zvcrash_async_thread_table* table) {
    zvcrash_async_thread_table* previous = load(&g_installed);
    store(&g_installed, table != nullptr ? table : &g_own);
    return previous;
}

uint64_t zvcrash_async_thread_slot_answered_word(pid_t thread) { return pack(thread, 0, PHASE_ANSWERED); }

zvcrash_error_t zvcrash_async_thread_state_mach_thread_init(zvcrash_async_thread_state* state, pid_t thread) {
    const zvcrash_async_thread_table* table = load(&g_installed);
    const zvcrash_async_thread_slot* slot = nullptr;
    if (table == &g_own) {
        slot = indexedSlot(thread, load(&g_round), [](uint64_t word) { return phaseOf(word) == PHASE_ANSWERED; });
    } else {
        // A simulated table has no index, and a few slots.
        const uint32_t count = load(&table->count);
        for (uint32_t i = 0; i < count && slot == nullptr; ++i) {
            const uint64_t word = load(&table->slots[i].word);
            if (threadOf(word) == thread && phaseOf(word) == PHASE_ANSWERED) slot = &table->slots[i];
        }
    }
    if (slot == nullptr) return ZVCRASH_ERR_INTERNAL;
    ucontext_t context;
    zvcrash_async_memset(&context, 0, sizeof context);
    zvcrash_async_memcpy(&context.uc_mcontext, &slot->context, sizeof context.uc_mcontext);
    return zvcrash_async_thread_state_ucontext_init(state, &context);
}
