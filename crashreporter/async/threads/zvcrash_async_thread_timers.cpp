#include "crashreporter/async/threads/zvcrash_async_thread_timers.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>

#include "crashreporter/async/memory/zvcrash_async_atomic.h"
#include "crashreporter/async/threads/zvcrash_async_thread_stacks.h"

// The static C library's own timer functions, under the names its other parts know them by; a
// static program has no dynamic lookup to find them past ours.
extern "C" int ___timer_create(clockid_t, struct sigevent*, timer_t*) __attribute__((weak));
extern "C" int ___timer_delete(timer_t) __attribute__((weak));

namespace {

using zvcrash::async::load;
using zvcrash::async::store;

using CreateFunction = int (*)(clockid_t, struct sigevent*, timer_t*);
using DeleteFunction = int (*)(timer_t);
using NotifyFunction = void (*)(sigval);

// One SIGEV_THREAD timer's own function and value. word is the generation shifted left once,
// with bit 0 set while the entry is live; the callback checks it before and after reading
// function and value, so an entry deleted or reused meanwhile is never called. timer and next
// belong to the book and are touched only under its lock: next links the entry into its timer's
// bucket while it is filed, into the free list once retired.
struct Entry {
    uint64_t word;
    NotifyFunction function;
    void* value;
    timer_t timer;
    uint32_t next;  // index + 1; 0 ends the list
};

constexpr uint32_t kChunkEntries = 256;
constexpr uint32_t kMaxChunks = 4096;
constexpr uint32_t kBucketBits = 10;

// Chunks are published once and never freed: a late callback may still read one.
Entry* g_chunks[kMaxChunks] = {};

// The bookkeeping: entries handed out, the free list, and the filed entries by timer. Its lock is
// also held across the C library's own timer_create and timer_delete, so that a timer id handed
// out again after a delete is never confused with the old one, and so that a fork, which waits
// for the lock (see the fork handlers), never leaves a child whose C library was in the middle of
// its own SIGEV_THREAD bookkeeping (its lock would stay taken there for good). Nothing under it
// allocates. A plain object: timers may outlive static destruction, and the mutex needs none.
struct Book {
    std::mutex mutex;
    uint32_t used = 0;
    uint32_t freeHead = 0;
    uint32_t buckets[1u << kBucketBits] = {};
};
constinit Book g_book;

// The entry at index, or null past the chunks published. Safe at crash time.
Entry* entryAt(uint32_t index) {
    Entry* chunk = load(&g_chunks[index / kChunkEntries]);
    return chunk != nullptr ? &chunk[index % kChunkEntries] : nullptr;
}

// The bucket a timer is filed under. Safe at crash time.
uint32_t bucketOf(timer_t timer) {
    return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(timer) * 0x9E3779B97F4A7C15ull) >> (64 - kBucketBits));
}

// Ends the entry and puts it on the free list: a callback still to come finds it gone. Not safe
// at crash time: the caller holds the book's lock.
void retire(uint32_t index) {
    Entry* entry = entryAt(index);
    store(&entry->word, load(&entry->word) & ~uint64_t{1});
    entry->next = g_book.freeHead;
    g_book.freeHead = index + 1;
}

// Takes the entry filed under timer out of its bucket and ends it; its index, or none when the
// timer is not filed. Not safe at crash time: the caller holds the book's lock.
constexpr uint32_t kNone = UINT32_MAX;
uint32_t unfile(timer_t timer) {
    uint32_t* link = &g_book.buckets[bucketOf(timer)];
    while (*link != 0) {
        Entry* entry = entryAt(*link - 1);
        if (entry->timer == timer) {
            const uint32_t index = *link - 1;
            *link = entry->next;
            store(&entry->word, load(&entry->word) & ~uint64_t{1});
            return index;
        }
        link = &entry->next;
    }
    return kNone;
}

// Files the entry under the timer the C library made for it. An entry still filed under the same
// timer was deleted past us (its timer id is handed out again): it goes. Not safe at crash time:
// the caller holds the book's lock.
void file(uint32_t index, timer_t timer) {
    const uint32_t stale = unfile(timer);
    if (stale != kNone) retire(stale);
    Entry* entry = entryAt(index);
    entry->timer = timer;
    uint32_t* bucket = &g_book.buckets[bucketOf(timer)];
    entry->next = *bucket;
    *bucket = index + 1;
}

enum class Taken { Entry, Full, NoMemory };

// A live entry for the function and value, with its index and generation packed into one value
// for the C library to hand back. A new chunk is allocated outside the lock. Not safe at crash
// time: allocates.
Taken take(NotifyFunction function, void* value, uint32_t* index, uint64_t* handle) {
    Entry* fresh = nullptr;
    for (;;) {
        std::unique_lock<std::mutex> hold(g_book.mutex);
        bool taken = false;
        if (g_book.freeHead != 0) {
            *index = g_book.freeHead - 1;
            g_book.freeHead = entryAt(*index)->next;
            taken = true;
        } else if (g_book.used < kChunkEntries * kMaxChunks) {
            Entry** chunk = &g_chunks[g_book.used / kChunkEntries];
            if (load(chunk) == nullptr && fresh != nullptr) {
                store(chunk, fresh);
                fresh = nullptr;
            }
            if (load(chunk) != nullptr) {
                *index = g_book.used++;
                taken = true;
            }
        } else {
            hold.unlock();
            delete[] fresh;
            return Taken::Full;
        }
        if (taken) {
            Entry* entry = entryAt(*index);
            const uint64_t generation = ((load(&entry->word) >> 1) + 1) & 0xffffffff;
            store(&entry->function, function);
            store(&entry->value, value);
            store(&entry->word, (generation << 1) | 1);
            *handle = uint64_t{*index} | (generation << 32);
            hold.unlock();
            // Another thread published the chunk this one was made for.
            delete[] fresh;
            return Taken::Entry;
        }
        hold.unlock();
        fresh = new (std::nothrow) Entry[kChunkEntries]();
        if (fresh == nullptr) return Taken::NoMemory;
    }
}

// A fork waits until no thread is inside the book (nor, so, in the C library's SIGEV_THREAD timer
// calls), so that the child finds both whole and free. Not safe at crash time (both): take and
// release a lock.
void lockForFork() { g_book.mutex.lock(); }
void unlockAfterFork() { g_book.mutex.unlock(); }
// The child has none of the parent's timers, nor the threads that were making some: every entry
// goes back to the free list. Not safe at crash time: releases a lock.
void resetInChild() {
    for (uint32_t& bucket : g_book.buckets) bucket = 0;
    g_book.freeHead = 0;
    for (uint32_t index = g_book.used; index-- > 0;) retire(index);
    g_book.mutex.unlock();
}

// 0 before the fork handlers are registered, 1 while one thread registers them, 2 after.
uint32_t g_forkHandlers = 0;

// Registers the fork handlers unless done; false when they cannot be (memory is short).
// Not safe at crash time: allocates.
bool forkHandlersRegistered() {
    if (load(&g_forkHandlers) == 2) return true;
    uint32_t none = 0;
    if (!__atomic_compare_exchange_n(&g_forkHandlers, &none, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return load(&g_forkHandlers) == 2;
    const bool registered = pthread_atfork(lockForFork, unlockAfterFork, resetInChild) == 0;
    store(&g_forkHandlers, registered ? 2u : 0u);
    return registered;
}

CreateFunction g_nextCreate = nullptr;
DeleteFunction g_nextDelete = nullptr;

// The definition after ours of the function name, else the static C library's own (fallback, null
// when it is not linked in), looked up once into *slot. Looked up when the program is loaded, so
// that a child forked while another thread looks them up does not wait for the loader's lock.
// Not safe at crash time: the first call looks the function up.
template <typename Function>
Function nextOf(Function* slot, const char* name, Function fallback) {
    Function next = load(slot);
    if (next != nullptr) return next;
    next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    if (next == nullptr) next = fallback;
    store(slot, next);
    return next;
}
// Not safe at crash time (both): the first call looks the function up.
CreateFunction nextCreate() { return nextOf(&g_nextCreate, "timer_create", &___timer_create); }
DeleteFunction nextDelete() { return nextOf(&g_nextDelete, "timer_delete", &___timer_delete); }

// Not safe at crash time: looks functions up and registers the fork handlers.
__attribute__((constructor)) void prepareTimers() {
    nextCreate();
    nextDelete();
    forkHandlersRegistered();
}

// Runs on the C library's timer thread in place of the program's function. Not safe at crash
// time: runs the program's function.
void notifyWithAStack(sigval handle) {
    const auto packed = reinterpret_cast<uint64_t>(handle.sival_ptr);
    const Entry* entry = entryAt(static_cast<uint32_t>(packed));
    if (entry == nullptr) return;
    const uint64_t expected = ((packed >> 32) << 1) | 1;
    if (load(&entry->word) != expected) return;
    const NotifyFunction function = load(&entry->function);
    sigval value;
    value.sival_ptr = load(&entry->value);
    if (load(&entry->word) != expected) return;

    // Put back also when the function ends the thread (pthread_exit unwinds through here).
    struct Loan {
        zvcrash_async_thread_stack_loan loan;
        Loan() { zvcrash_async_thread_stacks_borrow(&loan); }
        ~Loan() { zvcrash_async_thread_stacks_give_back(&loan); }
    } loan;
    function(value);
}

}  // namespace

void zvcrash_async_thread_timers_link() {}

// Every timer_create of the process. A SIGEV_THREAD timer the book cannot follow (memory is short)
// is not made: -1 with EAGAIN, as the C library answers when it lacks resources. Not safe at
// crash time: allocates.
extern "C" __attribute__((visibility("default"))) int timer_create(clockid_t clock, struct sigevent* event, timer_t* timer) noexcept {
    const CreateFunction next = nextCreate();
    if (event == nullptr || event->sigev_notify != SIGEV_THREAD) {
        if (next != nullptr) return next(clock, event, timer);
        int kernelTimer = 0;
        if (syscall(SYS_timer_create, clock, event, &kernelTimer) != 0) return -1;
        *timer = reinterpret_cast<timer_t>(static_cast<intptr_t>(kernelTimer));
        return 0;
    }
    if (next == nullptr || !forkHandlersRegistered()) {
        errno = EAGAIN;
        return -1;
    }
    uint32_t index = 0;
    uint64_t handle = 0;
    switch (take(event->sigev_notify_function, event->sigev_value.sival_ptr, &index, &handle)) {
        case Taken::Entry:
            break;
        case Taken::Full:
            return next(clock, event, timer);
        case Taken::NoMemory:
            errno = EAGAIN;
            return -1;
    }
    struct sigevent ours = *event;
    ours.sigev_notify_function = notifyWithAStack;
    ours.sigev_value.sival_ptr = reinterpret_cast<void*>(handle);
    std::lock_guard<std::mutex> hold(g_book.mutex);
    timer_t made;
    if (next(clock, &ours, &made) != 0) {
        const int saved = errno;
        retire(index);
        errno = saved;
        return -1;
    }
    file(index, made);
    *timer = made;
    return 0;
}

// Every timer_delete of the process. The entry ends before the C library deletes the timer: a
// callback of it still to come does nothing. Not safe at crash time: takes a lock.
extern "C" __attribute__((visibility("default"))) int timer_delete(timer_t timer) noexcept {
    const DeleteFunction next = nextDelete();
    std::lock_guard<std::mutex> hold(g_book.mutex);
    const uint32_t index = unfile(timer);
    const int result =
        next != nullptr ? next(timer) : static_cast<int>(syscall(SYS_timer_delete, static_cast<int>(reinterpret_cast<intptr_t>(timer))));
    if (index != kNone) {
        const int saved = errno;
        retire(index);
        errno = saved;
    }
    return result;
}
