#include "crashreporter/async/threads/zvcrash_async_thread_timers.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "crashreporter/async/threads/zvcrash_async_thread_stacks.h"

// The static C library's own timer functions, under the names its other parts know them by; a
// static program has no dynamic lookup to find them past ours.
extern "C" int ___timer_create(clockid_t, struct sigevent*, timer_t*) __attribute__((weak));
extern "C" int ___timer_delete(timer_t) __attribute__((weak));

namespace {

using CreateFunction = int (*)(clockid_t, struct sigevent*, timer_t*);
using DeleteFunction = int (*)(timer_t);
using NotifyFunction = void (*)(sigval);

// One SIGEV_THREAD timer's own function and value. word is the generation shifted left once,
// with bit 0 set while the entry is live; the callback checks it before and after reading the
// rest, so an entry deleted or reused meanwhile is never called.
struct Entry {
    uint64_t word;
    NotifyFunction function;
    void* value;
};

constexpr uint32_t kChunkEntries = 256;
constexpr uint32_t kMaxChunks = 4096;

// Chunks are published once and never freed: a late callback may still read one.
Entry* g_chunks[kMaxChunks] = {};

// Guards the bookkeeping below; never taken by a callback.
struct Book {
    std::mutex mutex;
    uint32_t used = 0;
    std::vector<uint32_t> free;
    std::unordered_map<timer_t, uint32_t> byTimer;
};

// Not safe at crash time: the first call allocates.
Book& book() {
    static auto* shared = new Book();  // never released: timers may outlive static destruction
    return *shared;
}

// Not safe at crash time: the first call looks the function up.
CreateFunction nextCreate() {
    static CreateFunction next = [] {
        if (auto found = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "timer_create"))) return found;
        return &___timer_create != nullptr ? &___timer_create : static_cast<CreateFunction>(nullptr);
    }();
    return next;
}

// Not safe at crash time: the first call looks the function up.
DeleteFunction nextDelete() {
    static DeleteFunction next = [] {
        if (auto found = reinterpret_cast<DeleteFunction>(dlsym(RTLD_NEXT, "timer_delete"))) return found;
        return &___timer_delete != nullptr ? &___timer_delete : static_cast<DeleteFunction>(nullptr);
    }();
    return next;
}

// The entry at index, or null past the chunks published. Safe at crash time.
Entry* entryAt(uint32_t index) {
    Entry* chunk = __atomic_load_n(&g_chunks[index / kChunkEntries], __ATOMIC_SEQ_CST);
    return chunk != nullptr ? &chunk[index % kChunkEntries] : nullptr;
}

// A live entry for the function and value; its index and generation packed into one value for
// the C library to hand back, or false when the table is full. The book's lock is held. Not safe
// at crash time: allocates.
bool addEntry(Book& shared, NotifyFunction function, void* value, uint64_t* handle, uint32_t* index) {
    if (!shared.free.empty()) {
        *index = shared.free.back();
        shared.free.pop_back();
    } else {
        if (shared.used == kChunkEntries * kMaxChunks) return false;
        *index = shared.used;
        if (*index % kChunkEntries == 0) {
            auto* chunk = new (std::nothrow) Entry[kChunkEntries]();
            if (chunk == nullptr) return false;
            __atomic_store_n(&g_chunks[*index / kChunkEntries], chunk, __ATOMIC_SEQ_CST);
        }
        ++shared.used;
    }
    Entry* entry = entryAt(*index);
    const uint64_t generation = ((__atomic_load_n(&entry->word, __ATOMIC_SEQ_CST) >> 1) + 1) & 0xffffffff;
    __atomic_store_n(&entry->function, function, __ATOMIC_SEQ_CST);
    __atomic_store_n(&entry->value, value, __ATOMIC_SEQ_CST);
    __atomic_store_n(&entry->word, (generation << 1) | 1, __ATOMIC_SEQ_CST);
    *handle = uint64_t{*index} | (generation << 32);
    return true;
}

// Ends the entry: a callback still to come finds it gone. The book's lock is held. Not safe at
// crash time: allocates.
void retireEntry(Book& shared, uint32_t index) {
    Entry* entry = entryAt(index);
    const uint64_t word = __atomic_load_n(&entry->word, __ATOMIC_SEQ_CST);
    __atomic_store_n(&entry->word, word & ~uint64_t{1}, __ATOMIC_SEQ_CST);
    shared.free.push_back(index);
}

// Runs on the C library's timer thread in place of the program's function. Not safe at crash
// time: runs the program's function.
void notifyWithAStack(sigval handle) {
    const auto packed = reinterpret_cast<uint64_t>(handle.sival_ptr);
    const Entry* entry = entryAt(static_cast<uint32_t>(packed));
    if (entry == nullptr) return;
    const uint64_t expected = ((packed >> 32) << 1) | 1;
    if (__atomic_load_n(&entry->word, __ATOMIC_SEQ_CST) != expected) return;
    const NotifyFunction function = __atomic_load_n(&entry->function, __ATOMIC_SEQ_CST);
    sigval value;
    value.sival_ptr = __atomic_load_n(&entry->value, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&entry->word, __ATOMIC_SEQ_CST) != expected) return;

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

// Every timer_create of the process. Not safe at crash time: allocates.
extern "C" __attribute__((visibility("default"))) int timer_create(clockid_t clock, struct sigevent* event, timer_t* timer) noexcept {
    const CreateFunction next = nextCreate();
    if (event == nullptr || event->sigev_notify != SIGEV_THREAD) {
        if (next != nullptr) return next(clock, event, timer);
        int kernelTimer = 0;
        if (syscall(SYS_timer_create, clock, event, &kernelTimer) != 0) return -1;
        *timer = reinterpret_cast<timer_t>(static_cast<intptr_t>(kernelTimer));
        return 0;
    }
    if (next == nullptr) {
        errno = EAGAIN;
        return -1;
    }
    // Held across the C library's call, so that a timer id it hands out again after a delete is
    // never confused with the old one here. Its callbacks never take it.
    Book& shared = book();
    std::lock_guard<std::mutex> hold(shared.mutex);
    uint64_t handle = 0;
    uint32_t index = 0;
    if (!addEntry(shared, event->sigev_notify_function, event->sigev_value.sival_ptr, &handle, &index)) {
        return next(clock, event, timer);
    }
    struct sigevent ours = *event;
    ours.sigev_notify_function = notifyWithAStack;
    ours.sigev_value.sival_ptr = reinterpret_cast<void*>(handle);
    timer_t made;
    if (next(clock, &ours, &made) != 0) {
        const int saved = errno;
        retireEntry(shared, index);
        errno = saved;
        return -1;
    }
    shared.byTimer[made] = index;
    *timer = made;
    return 0;
}

// Every timer_delete of the process. Not safe at crash time: takes a lock.
extern "C" __attribute__((visibility("default"))) int timer_delete(timer_t timer) noexcept {
    const DeleteFunction next = nextDelete();
    Book& shared = book();
    std::lock_guard<std::mutex> hold(shared.mutex);
    const int result =
        next != nullptr ? next(timer) : static_cast<int>(syscall(SYS_timer_delete, static_cast<int>(reinterpret_cast<intptr_t>(timer))));
    if (result != 0) return result;
    const auto found = shared.byTimer.find(timer);
    if (found == shared.byTimer.end()) return result;
    retireEntry(shared, found->second);
    shared.byTimer.erase(found);
    return result;
}
