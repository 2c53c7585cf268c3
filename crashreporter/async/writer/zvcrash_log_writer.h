// The report writer: one crash report of this process, written while it is crashing. Whatever
// needs allocation or files (identity texts, host and process facts, the report's identifier,
// the frame storage) is gathered into a writer state when the reporter is enabled; the write
// itself only stops the other threads, reads the ids of the process it runs in and its parent's
// name (and in a forked child its own name and start) from /proc into the state's own room, walks
// the stacks, looks up images and symbols and encodes fields straight into an async file.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "crashreporter/async/memory/zvcrash_async.h"
#include "crashreporter/async/memory/zvcrash_async_file.h"
#include "crashreporter/async/images/zvcrash_async_image_feeder.h"
#include "crashreporter/async/images/zvcrash_async_image_list.h"
#include "crashreporter/async/symbols/zvcrash_async_symbol.h"
#include "crashreporter/async/threads/zvcrash_async_thread_state.h"
#include "crashreporter/async/threads/zvcrash_async_thread_tracer.h"
#include "crashreporter/async/writer/zvcrash_writer_pack.h"
#include "crashreporter/async/unwind/zvcrash_async_walk_storage.h"

// A private NUL-terminated copy and its length; absent is a null value with length 0.
struct zvcrash_log_writer_text {
    size_t length;
    char* value;
};

// Where a write finds the other threads of the process, and how it stops and releases them: the
// thread rendezvous, the same for a crash (which never releases them), the thread tracer for live
// reports; tests give simulated threads.
struct zvcrash_log_writer_thread_source {
    // Stops every thread but the caller; the threads are then count() and thread(0...).
    zvcrash_error_t (*suspend)(void* context);
    uint32_t (*count)(void* context);
    pid_t (*thread)(void* context, uint32_t index);
    void (*resume)(void* context);
    void* context;
    // How many threads the last suspend could not list (no room was left for them); none when null.
    uint32_t (*left_out)(void* context) = nullptr;
    // The registers of a stopped thread. Null: those the thread rendezvous read
    // (zvcrash_async_thread_state_mach_thread_init).
    zvcrash_error_t (*registers)(void* context, pid_t thread, zvcrash_async_thread_state* state) = nullptr;
};

// The threads of this process, stopped through the thread rendezvous. Safe at crash time.
const zvcrash_log_writer_thread_source* zvcrash_log_writer_live_threads();

// The threads of this process, stopped by the tracer's helper: for live reports, which must not
// cut a wait short. The tracer must outlive the writes. Not safe at crash time: a suspend starts a
// process.
zvcrash_log_writer_thread_source zvcrash_log_writer_traced_threads(zvcrash_async_thread_tracer* tracer);

// The threads of this process stopped through the thread rendezvous for a crash, and never let
// go, so that the process ends by its signal with them stopped. Safe at crash time.
const zvcrash_log_writer_thread_source* zvcrash_log_writer_crash_threads();

// The host and process facts a state holds: what zvcrash_log_writer_init reads from the system.
// Texts may be null (unknown).
struct zvcrash_log_writer_facts {
    uint8_t uuid[16];
    const char* os_version;
    const char* os_build;
    const char* model;
    int64_t cpu_type;
    int64_t cpu_subtype;
    uint32_t physical_cpu_count;
    uint32_t logical_cpu_count;
    const char* process_name;
    int32_t process_id;
    const char* process_path;
    int64_t start_time;
    const char* parent_process_name;
    int32_t parent_process_id;
    bool native;
};

struct zvcrash_log_writer_exception {
    bool has_exception;
    zvcrash_log_writer_text name;
    zvcrash_log_writer_text reason;
    uint64_t* return_addresses;
    size_t return_address_count;
};

// Storage for the frames of one thread (or of the exception), prepared at init so that a write
// allocates nothing.
struct zvcrash_log_writer_frames {
    zvcrash_writer_frame* frames;
    // One name buffer per frame; null when the state does not symbolicate.
    char (*symbol_names)[ZVCRASH_ASYNC_SYMBOL_NAME_SIZE];
    // What the walks read each thread's stack into and keep the rules they found in.
    zvcrash_async_walk_storage walk;
};

struct zvcrash_log_writer_t {
    // ZVCRASH_SYMBOL_STRATEGY_* bits; 0 names no frame.
    uint32_t symbolication_strategy;
    // A live report asked for by the program, not a crash.
    bool user_requested;
    uint8_t uuid[16];

    struct {
        zvcrash_log_writer_text version;
        zvcrash_log_writer_text build;
    } system_info;

    struct {
        zvcrash_log_writer_text model;
        int64_t cpu_type;
        int64_t cpu_subtype;
        uint32_t physical_cpu_count;
        uint32_t logical_cpu_count;
    } machine_info;

    struct {
        zvcrash_log_writer_text identifier;
        zvcrash_log_writer_text version;
        zvcrash_log_writer_text marketing_version;
    } application_info;

    struct {
        zvcrash_log_writer_text name;
        int32_t id;
        zvcrash_log_writer_text path;
        int64_t start_time;
        zvcrash_log_writer_text parent_name;
        int32_t parent_id;
        bool native;
        // Set when the facts are this process's own (zvcrash_log_writer_init): a write then reads
        // the ids of the process it runs in and its parent's name, and in a forked child its own
        // name and start time, since the ones above are the parent's.
        bool read_at_write;
        // What start times count from: the boot time (seconds since 1970) and the clock's ticks.
        int64_t boot_time;
        int64_t ticks_per_second;
        // Room for what a write reads, so that it needs none of its own.
        char name_read[17];
        char parent_name_read[17];
        char record_read[1024];
    } process_info;

    zvcrash_log_writer_exception uncaught_exception;

    struct {
        size_t length;
        uint8_t* bytes;
    } custom_data;

    zvcrash_log_writer_frames frame_storage;

    // What a write stops and walks, and the clock of the report's timestamp (time() unless a test
    // sets another).
    const zvcrash_log_writer_thread_source* threads;
    time_t (*clock)(time_t*);

    // Null, or the feeder whose list a crash-time write brings to the loader's list once the
    // other threads are stopped (or could not be), before anything is walked.
    zvcrash_async_image_feeder* image_feeder;
};

// The fatal signal, as the handler saw it.
struct zvcrash_log_signal_info {
    int32_t signo;
    int32_t code;
    uint64_t address;
};

// The exception the signal was derived from, where the crash came in as one.
struct zvcrash_log_mach_exception_info {
    uint32_t type;
    const uint64_t* codes;
    size_t code_count;
};

struct zvcrash_log_crash_info {
    zvcrash_log_signal_info signal;
    // Null when the crash came in as a signal.
    const zvcrash_log_mach_exception_info* mach_exception;
};

// Zeroes the state and fills it: a new report identifier, the texts given, this process (name,
// id, path from /proc/self/exe, start time, parent; a write reads again what a forked child
// changes), the machine and the system (OS version
// "major.minor[.patch]" of the kernel release, the kernel build, the model, the processor type
// and counts). Prepares the thread rendezvous and the frame and walk storage, and for a crash
// writer (not user_requested) reserves the crash arena its copies come from. ZVCRASH_ERR_INVAL,
// with the machine and system facts left empty, when this process's record cannot be read.
// Not safe at crash time: reads files and allocates.
zvcrash_error_t zvcrash_log_writer_init(zvcrash_log_writer_t* writer, const char* app_identifier, const char* app_version,
                                        const char* app_marketing_version, uint32_t symbolication_strategy, bool user_requested);

// The same with the facts given instead of read: for reports of simulated processes. Neither
// prepares the rendezvous nor reads the system. Not safe at crash time: allocates.
zvcrash_error_t zvcrash_log_writer_init_with_facts(zvcrash_log_writer_t* writer, const char* app_identifier, const char* app_version,
                                                   const char* app_marketing_version, uint32_t symbolication_strategy, bool user_requested,
                                                   const zvcrash_log_writer_facts* facts);

// Records the uncaught exception: its name, reason (empty when null) and call-stack return
// addresses. A second exception stops the process. Not safe at crash time: allocates.
void zvcrash_log_writer_set_exception(zvcrash_log_writer_t* writer, const char* name, const char* reason, const uint64_t* return_addresses,
                                      size_t return_address_count);

// Replaces the custom data with a copy of the bytes (none when data is null).
// Not safe at crash time: allocates.
void zvcrash_log_writer_set_custom_data(zvcrash_log_writer_t* writer, const void* data, size_t length);

// Writes the whole report into file: stops the other threads, catches the image list up with
// the writer's image feeder when it has one, writes the header and the fields
// in order (report, system, machine, application and process facts, every thread with at most
// 512 frames and the crashed thread's registers, how many threads could not be listed when there
// were any, the images in list order, the exception, the signal, the custom data), flushes the
// file, then lets the threads go (the crash source never does). The calling thread is written with
// current_state, and left out when that is null. ZVCRASH_ERR_OUTPUT when the file refused a
// write (its byte limit, a failed descriptor): the report is incomplete. Safe at crash time:
// once the crash path has begun on this thread (zvcrash_async_crash_arena_begin), every copy it
// makes comes from the crash arena, and nothing is mapped.
zvcrash_error_t zvcrash_log_writer_write(zvcrash_log_writer_t* writer, pid_t crashed_thread, zvcrash_async_image_list* image_list,
                                         zvcrash_async_file* file, const zvcrash_log_crash_info* crash,
                                         const zvcrash_async_thread_state* current_state);

// Nothing to do: returns 0. Safe at crash time.
zvcrash_error_t zvcrash_log_writer_close(zvcrash_log_writer_t* writer);

// Releases every copy the state holds and its frame storage. Not safe at crash time: frees memory.
void zvcrash_log_writer_free(zvcrash_log_writer_t* writer);
