/*
 * Tests the crash log writer against a simulated process and against this process. SimulatedReport
 * builds a fake task holding one 64-bit Mach-O image with two symbols and three threads whose
 * stacks chain through frame pointers. It installs a thread table with their registers and gives
 * the writer fixed facts, a fixed clock, an exception and custom data. Its output is compared byte
 * for byte with a golden file and cut at several byte limits. Other tests check that a second
 * exception aborts, and that a late image is read from the loader list only after the writer asks
 * to stop the threads. A forked child measures how much of a 64 KiB alternate signal stack the
 * whole write uses.
 */
#include "crashreporter/async/writer/zvcrash_log_writer.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "crashreporter/async/testing/LoaderListTesting.h"
#include "crashreporter/async/testing/MachOFixtureBuilderTesting.h"
#include "crashreporter/async/testing/SimulatedTask.h"
#include "crashreporter/async/testing/WriterPackTesting.h"
#include "crashreporter/async/images/zvcrash_async_image_feeder.h"
#include "crashreporter/async/threads/zvcrash_async_thread_rendezvous.h"

namespace {

using Bytes = std::vector<uint8_t>;
using zvcrash::testing::CapturedFile;
using zvcrash::testing::MachOFixtureBuilder;
using zvcrash::testing::SimulatedTask;

// Address where the simulated image is mapped; text_ and every address put on the stacks is
// derived from it.
constexpr uint64_t kHeader = 0x100000000;
// Base of the simulated stack region; thread i's frames live in the 0x1000 bytes from kStack +
// 0x1000*i.
constexpr uint64_t kStack = 0x7f0000000000;

// Simulated threads: a fixed list that nothing has to stop, and their registers in a table the
// register reads look in.
struct SimulatedThreads {
    std::vector<pid_t> ids;
    // Nothing to stop or restart, since the listed threads are not real, so suspend always reports
    // success.
    static zvcrash_error_t suspend(void*) { return ZVCRASH_OK; }
    static uint32_t count(void* self) { return static_cast<uint32_t>(static_cast<SimulatedThreads*>(self)->ids.size()); }
    // index is not checked against ids; callers must stay below count().
    static pid_t thread(void* self, uint32_t index) { return static_cast<SimulatedThreads*>(self)->ids[index]; }
    static void resume(void*) {}
    // The thread source handed to the writer: the four callbacks in order, this struct as their
    // context, and a null last field.
    zvcrash_log_writer_thread_source source{suspend, count, thread, resume, this, nullptr};
};

// Set as the writer's clock so every run stamps the same time, which the byte-for-byte golden
// comparison needs. Like time(), it also stores the value through out when out is non-null.
time_t fixedClock(time_t* out) {
    const time_t now = 1765400000;
    if (out != nullptr) *out = now;
    return now;
}

// A simulated process: one Mach-O image with symbols, three threads walked through their frame
// pointers, fixed facts, an exception and custom data.
class SimulatedReport {
public:
    SimulatedReport() {
        // The same load commands either way, so a first build tells where __text lands.
        auto build = [](uint64_t text) {
            // Builds the image with __text filled with 0x90 bytes and a fixed UUID. The two
            // symbols are placed at text and text + 0x100.
            return MachOFixtureBuilder(MachOFixtureBuilder::Width::Bits64, MachOFixtureBuilder::Order::Host)
                .section("__TEXT", "__text", std::vector<uint8_t>(0x400, 0x90))
                .uuid({0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef})
                .symbol("_zv_main", text, true)
                .symbol("_zv_run", text + 0x100, true)
                .build();
        };
        // Symbol values are offsets from the image start. _zv_main therefore sits at the __text
        // offset and _zv_run 0x100 past it, which in memory is text_ and text_ + 0x100.
        const uint64_t textOffset = build(0).sectionOffset("__TEXT", "__text");
        const auto image = build(textOffset);
        text_ = kHeader + textOffset;
        task_.map(kHeader, image.bytes);

        // Thread i: rip in the image, two saved frames on its stack, then a zero frame pointer.
        Bytes stack(0x3000, 0);
        // Copies one 8-byte word in host order into the stack buffer; offsets are relative to
        // kStack once the buffer is mapped there.
        auto put = [&](uint64_t offset, uint64_t value) { memcpy(stack.data() + offset, &value, 8); };
        // Worked chain for thread 1 (base 0x1000). rip is text_+0x141 and rbp is kStack+0x1100,
        // which holds the next frame pointer kStack+0x1200 and return address text_+0x121.
        // kStack+0x1200 holds 0 and text_+0x11. The +0x120 and +0x140 addresses fall in _zv_run
        // and the +0x10 ones in _zv_main; the +i keeps each thread's addresses distinct.
        for (size_t i = 0; i < 3; ++i) {
            const uint64_t base = 0x1000 * i;
            put(base + 0x100, kStack + base + 0x200);
            put(base + 0x108, text_ + 0x120 + i);
            put(base + 0x200, 0);
            put(base + 0x208, text_ + 0x10 + i);
            mcontext_t& context = slots_[i].context;
            memset(&context, 0, sizeof context);
            context.gregs[REG_RIP] = static_cast<greg_t>(text_ + 0x140 + i);
            context.gregs[REG_RBP] = static_cast<greg_t>(kStack + base + 0x100);
            // rsp is 0x10 below rbp; rax is 0x1111 times (i+1): 0x1111, 0x2222, 0x3333.
            context.gregs[REG_RSP] = static_cast<greg_t>(kStack + base + 0xf0);
            context.gregs[REG_RAX] = static_cast<greg_t>(0x1111 * (i + 1));
            // Each slot is marked answered for its thread id, which matches the id the same thread
            // gets in threads_.
            slots_[i].word = zvcrash_async_thread_slot_answered_word(kThreads[i]);
            threads_.ids.push_back(kThreads[i]);
        }
        task_.map(kStack, stack);
        // All three slots, all filled. The table installed before is kept in previous_ so the
        // destructor can put it back.
        table_ = {slots_.data(), static_cast<uint32_t>(slots_.size()), static_cast<uint32_t>(slots_.size())};
        previous_ = zvcrash_async_thread_table_install(&table_);

        zvcrash_async_image_list_init(&list_, task_.task());
        // The one simulated image, listed at its load address kHeader under its path.
        zvcrash_async_image_list_append(&list_, kHeader, "/opt/velmo/Velmo");

        zvcrash_log_writer_facts facts{};
        // UUID bytes 0xa0 through 0xaf.
        for (uint8_t i = 0; i < 16; ++i) facts.uuid[i] = static_cast<uint8_t>(0xa0 + i);
        facts.os_version = "6.1.55";
        facts.os_build = "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)";
        facts.model = "Standard PC";
        facts.cpu_type = 0x1000007;
        facts.cpu_subtype = 3;
        facts.physical_cpu_count = 4;
        facts.logical_cpu_count = 8;
        facts.process_name = "Velmo";
        facts.process_id = 4242;
        facts.process_path = "/opt/velmo/Velmo";
        facts.start_time = 1765399000;
        facts.parent_process_name = "systemd";
        facts.parent_process_id = 1;
        facts.native = true;
        EXPECT_EQ(ZVCRASH_OK, zvcrash_log_writer_init_with_facts(&writer_, "com.velmo.Velmo", "42", "1.2.0",
                                                                 ZVCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE, false, &facts));
        // Set directly after init: the writer takes its thread list from threads_ and its time
        // from fixedClock.
        writer_.threads = &threads_.source;
        writer_.clock = fixedClock;
        // Exception return addresses: text_ + 0x104 lies in _zv_run and text_ + 0x8 in _zv_main.
        const uint64_t returns[] = {text_ + 0x104, text_ + 0x8};
        zvcrash_log_writer_set_exception(&writer_, "std::runtime_error", "the disk is full", returns, 2);
        const char custom[] = "{\"distinct_id\":\"person\"}";
        // The length leaves out the array's terminating NUL.
        zvcrash_log_writer_set_custom_data(&writer_, custom, sizeof custom - 1);
    }
    // Frees the writer, then the image list, then reinstalls the table that was current before
    // this report.
    ~SimulatedReport() {
        zvcrash_log_writer_free(&writer_);
        zvcrash_async_image_list_free(&list_);
        zvcrash_async_thread_table_install(previous_);
    }

    // The report with the file's byte limit (0: none) and the write's result.
    Bytes write(uint64_t limit, zvcrash_error_t* result) {
        CapturedFile out;
        out.file()->limit = limit;
        // The crash is a SIGSEGV with SEGV_MAPERR. The writer is given the second simulated thread
        // as the crashing one and a null thread state.
        const zvcrash_log_crash_info crash = {{SIGSEGV, SEGV_MAPERR, 0xdeadbeef}, nullptr};
        *result = zvcrash_log_writer_write(&writer_, kThreads[1], &list_, out.file(), &crash, nullptr);
        return out.bytes();
    }

    // Used both as the table slots' ids and as the thread list the writer is given.
    static constexpr pid_t kThreads[3] = {7001, 7002, 7003};

private:
    SimulatedTask task_;
    uint64_t text_ = 0;
    std::array<zvcrash_async_thread_slot, 3> slots_{};
    zvcrash_async_thread_table table_{};
    // The table installed before this one; the destructor puts it back.
    zvcrash_async_thread_table* previous_ = nullptr;
    SimulatedThreads threads_;
    zvcrash_async_image_list list_{};
    zvcrash_log_writer_t writer_{};
};

// The whole file as bytes. A missing file gives an empty vector, which then fails the golden
// comparison.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(ZVCrashLogWriter, ASimulatedProcessGivesTheGoldenReport) {
    SimulatedReport report;
    zvcrash_error_t result = ZVCRASH_ERR_UNKNOWN;
    const Bytes bytes = report.write(0, &result);
    ASSERT_EQ(ZVCRASH_OK, result);
    const std::string golden = std::string(VELMO_CRASH_WRITER_TESTDATA) + "/simulated_report.zvcrash";
    // When the update variable is set in the environment, the golden file is rewritten from this
    // run before the comparison, so that run's check passes by construction.
    if (getenv("VELMO_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(golden, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    EXPECT_EQ(readFile(golden), bytes) << "rerun with VELMO_UPDATE_GOLDEN=1 after an intended change, and read the diff of " << golden
                                       << " with velmo-crashlog";
}

TEST(ZVCrashLogWriter, AWriteThatPassesTheByteLimitIsReportedIncompleteAndStopsThere) {
    SimulatedReport report;
    zvcrash_error_t result = ZVCRASH_ERR_UNKNOWN;
    const Bytes full = report.write(0, &result);
    ASSERT_EQ(ZVCRASH_OK, result);

    // A limit of exactly the full size must cut nothing: the same bytes and success.
    EXPECT_EQ(full, report.write(full.size(), &result));
    EXPECT_EQ(ZVCRASH_OK, result);

    // Cut inside the threads: the later, smaller fields (the signal, the custom data) would fit in
    // what is left, but must not follow a field whose body is missing.
    for (uint64_t limit : {uint64_t{9}, uint64_t{full.size() / 2}, uint64_t{full.size() - 1}}) {
        SCOPED_TRACE(limit);
        const Bytes cut = report.write(limit, &result);
        EXPECT_EQ(ZVCRASH_ERR_OUTPUT, result);
        ASSERT_LE(cut.size(), limit);
        EXPECT_TRUE(std::equal(cut.begin(), cut.end(), full.begin())) << "the incomplete report is not a prefix of the whole one";
    }
}

TEST(ZVCrashLogWriterDeathTest, ASecondExceptionStopsTheProcess) {
    // The threadsafe style re-runs the test binary for the death statement instead of forking the
    // running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    zvcrash_log_writer_t writer;
    ASSERT_EQ(ZVCRASH_OK, zvcrash_log_writer_init_with_facts(&writer, "id", "1", nullptr, 0, false, nullptr));
    zvcrash_log_writer_set_exception(&writer, "first", nullptr, nullptr, 0);
    // The expected text is that of the failed check inside zvcrash_log_writer_set_exception; the
    // first exception has already set has_exception.
    EXPECT_DEATH(zvcrash_log_writer_set_exception(&writer, "second", "again", nullptr, 0),
                 "writer->uncaught_exception.has_exception == false, function zvcrash_log_writer_set_exception");
    zvcrash_log_writer_free(&writer);
}

// A thread source with no other thread, which notes how often the loader's list had been read
// when it was asked to stop the threads, and answers as told.
struct NotingThreads {
    // The counting task; its reads count is sampled at the moment suspend is called.
    const zvcrash::testing::RegionCountingTask* loaderReads = nullptr;
    zvcrash_error_t answer = ZVCRASH_OK;
    // Stays -1 when suspend is never called, which fails the check that expects 0.
    int readsWhenStopping = -1;
    static zvcrash_error_t suspend(void* context) {
        auto* self = static_cast<NotingThreads*>(context);
        self->readsWhenStopping = self->loaderReads->reads;
        return self->answer;
    }
    // No other thread is ever listed, so the writer has no thread but the crashing one.
    static uint32_t count(void*) { return 0; }
    static pid_t thread(void*, uint32_t) { return 0; }
    static void resume(void*) {}
    zvcrash_log_writer_thread_source source{suspend, count, thread, resume, this, nullptr};
};

TEST(ZVCrashLogWriter, AnImageLoadedSinceTheLastResyncIsCaughtUpOnlyOnceTheOtherThreadsAreStopped) {
    // The vdso's bytes serve as the late ELF image. Its dynamic section offset gives the address
    // the simulated loader list records for it.
    const std::vector<uint8_t> image = zvcrash::testing::vdsoImageBytes();
    ASSERT_FALSE(image.empty());
    const uint64_t dynamic = zvcrash::testing::elfImageLayout(image).dynamic;
    ASSERT_NE(0u, dynamic);
    // kLate is where the late image is mapped. kLoader starts the 0x100000-byte region holding the
    // loader list, whose reads are counted.
    constexpr uint64_t kLate = 0x30000000;
    constexpr uint64_t kLoader = 0x70000000;
    const std::string path = "/opt/velmo/plugins/libvoice.so";
    // Whether the threads could be stopped: if not, the list is still caught up.
    for (const zvcrash_error_t stopping : {ZVCRASH_OK, ZVCRASH_ERR_INTERNAL}) {
        SCOPED_TRACE(stopping);
        SimulatedTask memory;
        memory.map(kLate, image);
        zvcrash::testing::RegionCountingTask counting(memory.task(), kLoader, kLoader + 0x100000);
        zvcrash::testing::SimulatedLoaderList loader(memory, kLoader, {{kLate, kLate + dynamic, path}});
        zvcrash_async_image_list list;
        zvcrash_async_image_list_init(&list, counting.task());
        ASSERT_TRUE(zvcrash_async_image_list_reserve_late(&list, 4, 4096, 16));
        // A feeder set up by hand over the list, with the simulated loader's debug address as its
        // last field, so a catch-up reads that loader list.
        zvcrash_async_image_feeder feeder{&list, 0, 0, false, loader.debugAddress()};

        NotingThreads threads;
        threads.loaderReads = &counting;
        threads.answer = stopping;
        zvcrash_log_writer_t writer;
        ASSERT_EQ(ZVCRASH_OK, zvcrash_log_writer_init_with_facts(&writer, "com.velmo.Velmo", "42", nullptr, 0, false, nullptr));
        writer.threads = &threads.source;
        writer.clock = fixedClock;
        writer.image_feeder = &feeder;
        CapturedFile out;
        const zvcrash_log_crash_info crash = {{SIGSEGV, SEGV_MAPERR, 0x10}, nullptr};
        // The result is not checked; the test looks only at when the loader list was read and at
        // the bytes written.
        zvcrash_log_writer_write(&writer, 1, &list, out.file(), &crash, nullptr);

        // The writer must ask to stop the threads before it first reads the loader list. This
        // holds even when stopping fails with ZVCRASH_ERR_INTERNAL.
        EXPECT_EQ(0, threads.readsWhenStopping) << "the loader's list was read before the threads were stopped";
        EXPECT_GT(counting.reads, 0);
        const Bytes bytes = out.bytes();
        // The late image's path in the report shows the catch-up happened in both cases.
        EXPECT_NE(bytes.end(), std::search(bytes.begin(), bytes.end(), path.begin(), path.end())) << "the late image is not in the report";
        zvcrash_log_writer_free(&writer);
        zvcrash_async_image_list_free(&list);
    }
}

// ---- The alternate-stack budget.

constexpr size_t kAltStackSize = 64 * 1024;
// Fill byte for the alternate stack; bytes still equal to it afterwards are counted as never
// touched.
constexpr uint8_t kPattern = 0xa5;

// Shared between measureBudget and the signal handler through g_budget, since a handler takes no
// user argument.
struct BudgetRun {
    zvcrash_log_writer_t* writer;
    zvcrash_async_image_list* images;
    uint8_t* altStack;
    // Address of the handler's first local, from which the depth of the kernel's signal frame is
    // computed.
    uintptr_t handlerEntry;
    zvcrash_error_t result;
};
BudgetRun* g_budget = nullptr;

// Runs on the alternate stack. It records where its frame begins, builds thread state from the
// ucontext the kernel passed, and runs the whole write to /dev/null.
void budgetHandler(int, siginfo_t*, void* raw) {
    volatile char marker = 0;
    g_budget->handlerEntry = reinterpret_cast<uintptr_t>(&marker);
    zvcrash_async_thread_state state;
    zvcrash_async_thread_state_ucontext_init(&state, static_cast<const ucontext_t*>(raw));
    zvcrash_async_file file;
    const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    zvcrash_async_file_init(&file, fd, 0);
    const zvcrash_log_crash_info crash = {{SIGSEGV, SEGV_MAPERR, 0x10}, nullptr};
    g_budget->result =
        zvcrash_log_writer_write(g_budget->writer, zvcrash_async_current_thread_port(), g_budget->images, &file, &crash, &state);
    zvcrash_async_file_close(&file);
}

// Installs the alternate stack and the SIGUSR2 handler on a fresh thread, then signals itself.
// With SA_ONSTACK, the handler runs on the patterned stack.
void* budgetThread(void*) {
    stack_t stack{};
    stack.ss_sp = g_budget->altStack;
    stack.ss_size = kAltStackSize;
    // The stack in place before (a sanitizer's own) comes back afterwards: a sanitizer unmaps
    // whatever alternate stack a thread has when it ends.
    stack_t previous{};
    // If the alternate stack cannot be set, no handler runs. run.result then stays
    // ZVCRASH_ERR_UNKNOWN, which fails the parent's check on the first figure.
    if (sigaltstack(&stack, &previous) != 0) return nullptr;
    struct sigaction action {};
    action.sa_sigaction = budgetHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGUSR2, &action, nullptr);
    pthread_kill(pthread_self(), SIGUSR2);
    sigaltstack(&previous, nullptr);
    return nullptr;
}

// In a child: the whole write of this process, run from a signal handler on a 64 KiB alternate
// stack filled with a pattern; reports the kernel's frame and the bytes never touched.
[[noreturn]] void measureBudget(int out) {
    // A hung write ends the child by SIGALRM after 30 seconds; the parent then reports it as ended
    // by a signal.
    alarm(30);
    zvcrash_async_image_list images;
    zvcrash_async_image_list_init(&images, zvcrash_async_task_self());
    zvcrash_async_image_feeder feeder;
    zvcrash_async_image_feeder_init(&feeder, &images);
    zvcrash_log_writer_t writer;
    zvcrash_log_writer_init(&writer, "com.velmo.budget", "1", nullptr, ZVCRASH_SYMBOL_STRATEGY_SYMBOL_TABLE | ZVCRASH_SYMBOL_STRATEGY_OBJC,
                            false);
    // The catch-up is part of the write, with a library to add.
    writer.image_feeder = &feeder;
    // Exit status 3 without writing figures, so the parent's size check fails.
    if (dlopen(ZVCRASH_IMAGE_TEST_LIBRARY, RTLD_NOW | RTLD_LOCAL) == nullptr) _exit(3);
    auto* alt = static_cast<uint8_t*>(mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    memset(alt, kPattern, kAltStackSize);
    BudgetRun run{&writer, &images, alt, 0, ZVCRASH_ERR_UNKNOWN};
    g_budget = &run;
    pthread_t thread;
    pthread_create(&thread, nullptr, budgetThread, nullptr);
    pthread_join(thread, nullptr);
    // Counts from the low end: the stack grows down, so the untouched bytes run from the bottom up
    // to the deepest byte written.
    size_t untouched = 0;
    while (untouched < kAltStackSize && alt[untouched] == kPattern) ++untouched;
    // The figures are the write's result, the kernel frame size and the untouched count. The
    // kernel frame is the stack top minus the handler's first local; for example, a local 3000
    // bytes below the top gives 3000.
    const uint64_t figures[3] = {static_cast<uint64_t>(run.result), reinterpret_cast<uintptr_t>(alt) + kAltStackSize - run.handlerEntry,
                                 untouched};
    (void)!::write(out, figures, sizeof figures);
    // _exit ends the child without running exit handlers or static destructors.
    _exit(0);
}

TEST(ZVCrashLogWriter, TheWholeWriteFitsTheAlternateStackWithRoomToSpare) {
    int pipeFds[2];
    ASSERT_EQ(0, pipe(pipeFds));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A zero core limit means a crash in the child leaves no core file.
        const rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        close(pipeFds[0]);
        measureBudget(pipeFds[1]);
    }
    close(pipeFds[1]);
    uint64_t figures[3] = {};
    // One read of three 64-bit figures; a short or empty read fails the size check below.
    const ssize_t got = read(pipeFds[0], figures, sizeof figures);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_EQ(static_cast<ssize_t>(sizeof figures), got);
    EXPECT_EQ(ZVCRASH_OK, figures[0]);
    const uint64_t kernelFrame = figures[1];
    const uint64_t untouched = figures[2];
    // Bytes used by the kernel frame and the handler together, from the lowest touched byte to the
    // top.
    const uint64_t used = kAltStackSize - untouched;
    std::printf("alternate stack: kernel signal frame %llu bytes, whole handler %llu bytes, %llu bytes never touched\n",
                static_cast<unsigned long long>(kernelFrame), static_cast<unsigned long long>(used),
                static_cast<unsigned long long>(untouched));
    RecordProperty("kernel_frame_bytes", static_cast<int>(kernelFrame));
    RecordProperty("untouched_bytes", static_cast<int>(untouched));
    EXPECT_GT(kernelFrame, 1024u);
    // Machines with larger register files have larger signal frames (about 13.5 KiB with AVX-512
    // and AMX state): the write must leave 8 KiB free even there.
    const uint64_t largestFrame = std::max<uint64_t>(kernelFrame, 13824);
    const uint64_t writeUse = used - kernelFrame;
    EXPECT_GE(kAltStackSize - largestFrame - writeUse, 8u * 1024u) << "the write takes " << writeUse << " bytes of the alternate stack";
}

}  // namespace
