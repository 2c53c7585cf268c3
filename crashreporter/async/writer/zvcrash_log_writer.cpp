/*
 * Fills a report writer at enable time and writes a crash report from it at crash time.
 * zvcrash_log_writer_init copies application texts, allocates frame and symbol storage, prepares
 * the thread rendezvous and crash arena, and reads process, parent, machine and system facts from
 * procfs and sysctl names. zvcrash_log_writer_write stops the other threads through the writer's
 * thread source and writes the header. It then writes report, system, machine, application and
 * process fields, every thread, images, any exception, the signal and custom data, flushes, and
 * lets the threads go. zvcrash_log_writer_free releases what init and the setters allocated.
 */
#include "crashreporter/async/writer/zvcrash_log_writer.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "crashreporter/async/writer/ZVCrashHostInfo.h"
#include "crashreporter/async/writer/ZVCrashProcessInfo.h"
#include "crashreporter/async/memory/zvcrash_async_arena.h"
#include "crashreporter/async/memory/zvcrash_async_descriptors.h"
#include "crashreporter/async/unwind/zvcrash_async_frame_cursor.h"
#include "crashreporter/async/signals/zvcrash_async_signal_info.h"
#include "crashreporter/async/threads/zvcrash_async_thread_rendezvous.h"
#include "crashreporter/async/writer/zvcrash_sysctl.h"

namespace {

// A broken promise of the writer's own callers: say which, and stop.
[[noreturn]] void writer_assert_failed(const char* condition, const char* function) {
    // The message is built from fixed pieces with strlen and a raw write, with no formatting and
    // no allocation.
    const char* parts[] = {"zvcrash_log_writer: assertion failed: ", condition, ", function ", function, ", file zvcrash_log_writer.cpp\n"};
    for (const char* part : parts) zvcrash_async_writen(STDERR_FILENO, part, strlen(part));
    abort();
}

// The do/while(0) makes the macro a single statement, even after an unbraced if.
#define ZVCRASH_WRITER_ASSERT(condition)                              \
    do {                                                              \
        if (!(condition)) writer_assert_failed(#condition, __func__); \
    } while (0)

void text_set(zvcrash_log_writer_text* text, const char* value) {
    // The old value is freed first, so setting a text twice does not leak it.
    free(text->value);
    text->value = nullptr;
    text->length = 0;
    // A null value leaves the text empty, with a null value and length 0.
    if (value == nullptr) return;
    text->length = strlen(value);
    text->value = strdup(value);
    // If strdup fails, the length is reset so that value and length still agree.
    if (text->value == nullptr) text->length = 0;
}

void text_free(zvcrash_log_writer_text* text) { text_set(text, nullptr); }

// Decimal digits of value appended to out. Not on the crash path, but no formatting library is
// needed for three numbers.
void append_decimal(std::string& out, uint64_t value) {
    // Twenty digits hold the largest uint64_t, 18446744073709551615.
    char digits[20];
    size_t count = 0;
    // do/while so that a value of 0 still yields "0".
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) out.push_back(digits[--count]);
}

std::string os_version_text(const ZVCrashHostInfoVersion& version) {
    std::string text;
    append_decimal(text, version.major);
    text.push_back('.');
    append_decimal(text, version.minor);
    // A zero revision is left out: {6, 1, 0} gives "6.1" and {6, 18, 44} gives "6.18.44".
    if (version.revision > 0) {
        text.push_back('.');
        append_decimal(text, version.revision);
    }
    return text;
}

// The executable's path, grown until readlink has room for all of it.
std::string executable_path() {
    std::string path(256, '\0');
    for (;;) {
        // readlink neither terminates the path nor reports when it cuts it short.
        const ssize_t used = readlink("/proc/self/exe", path.data(), path.size());
        // On failure the result is empty, and init then leaves the path unset.
        if (used < 0) return {};
        // A result that fills the buffer may be cut, so the buffer is doubled and read again. A
        // 300-byte path fills 256, then fits in 512 and is resized to 300.
        if (static_cast<size_t>(used) < path.size()) {
            path.resize(static_cast<size_t>(used));
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::string sysctl_text(const char* name, bool* found) {
    char* value = zvcrash_sysctl_string(name);
    *found = value != nullptr;
    // found tells a missing name apart from an empty value.
    std::string text = value != nullptr ? value : "";
    free(value);
    return text;
}

void new_uuid(uint8_t uuid[16]) {
    size_t filled = 0;
    while (filled < 16) {
        // getrandom may return fewer bytes than asked. On an error the loop stops, and the
        // remaining bytes keep what the buffer held; init has zeroed the writer, so those stay 0.
        const ssize_t got = getrandom(uuid + filled, 16 - filled, 0);
        if (got <= 0) break;
        filled += static_cast<size_t>(got);
    }
    // Version 4, variant 1.
    uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 become 10; the line above puts 4 in the top nibble of byte 6.
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);
}

bool prepare_frame_storage(zvcrash_log_writer_t* writer) {
    auto* storage = &writer->frame_storage;
    // Storage is sized for the most frames any walk or exception fills.
    storage->frames = static_cast<zvcrash_writer_frame*>(calloc(ZVCRASH_WRITER_MAX_FRAMES, sizeof(zvcrash_writer_frame)));
    if (storage->frames == nullptr) return false;
    // Room for symbol names is taken only when symbolication is on; fill_frame checks for its
    // absence.
    if (writer->symbolication_strategy != 0) {
        storage->symbol_names =
            static_cast<char(*)[ZVCRASH_ASYNC_SYMBOL_NAME_SIZE]>(calloc(ZVCRASH_WRITER_MAX_FRAMES, ZVCRASH_ASYNC_SYMBOL_NAME_SIZE));
        // A failure here leaves earlier allocations in the writer. Init returns ZVCRASH_ERR_NOMEM,
        // and zvcrash_log_writer_free releases both pointers.
        if (storage->symbol_names == nullptr) return false;
    }
    return zvcrash_async_walk_storage_init(&storage->walk, ZVCRASH_WALK_STACK_BYTES, ZVCRASH_WALK_RULE_SLOTS) == ZVCRASH_OK;
}

// The thread rendezvous as a thread source. Safe at crash time.
zvcrash_error_t live_suspend(void*) { return zvcrash_async_thread_rendezvous_suspend(); }
uint32_t live_count(void*) { return zvcrash_async_thread_rendezvous_count(); }
pid_t live_thread(void*, uint32_t index) { return zvcrash_async_thread_rendezvous_thread(index); }
void live_resume(void*) { zvcrash_async_thread_rendezvous_resume(); }
uint32_t live_left_out(void*) { return zvcrash_async_thread_rendezvous_left_out(); }

// No registers member is given, so it is null. write_thread then has the cursor read each thread
// itself.
const zvcrash_log_writer_thread_source kLiveThreads = {live_suspend, live_count, live_thread, live_resume, nullptr, live_left_out};

// The thread tracer as a thread source, for live reports. Not safe at crash time (suspend and
// resume start and wait for a process); the others are.
zvcrash_error_t traced_suspend(void* tracer) {
    return zvcrash_async_thread_tracer_suspend(static_cast<zvcrash_async_thread_tracer*>(tracer));
}
uint32_t traced_count(void* tracer) { return zvcrash_async_thread_tracer_count(static_cast<zvcrash_async_thread_tracer*>(tracer)); }
pid_t traced_thread(void* tracer, uint32_t index) {
    return zvcrash_async_thread_tracer_thread(static_cast<zvcrash_async_thread_tracer*>(tracer), index);
}
void traced_resume(void* tracer) { zvcrash_async_thread_tracer_resume(static_cast<zvcrash_async_thread_tracer*>(tracer)); }
zvcrash_error_t traced_registers(void* tracer, pid_t thread, zvcrash_async_thread_state* state) {
    return zvcrash_async_thread_tracer_registers(static_cast<zvcrash_async_thread_tracer*>(tracer), thread, state);
}

// A crash never lets the stopped threads go: a wait the rendezvous signal cut short (a sleep,
// poll, epoll_wait) would return at once, and its thread run on while the report is finished,
// maybe to end the process first with a status of its own. Safe at crash time.
void crash_resume(void*) {}

// This is the live source except for resume, so threads stopped at crash time stay stopped.
const zvcrash_log_writer_thread_source kCrashThreads = {live_suspend, live_count, live_thread, crash_resume, nullptr, live_left_out};

// ---- The write: everything below runs at crash time.

template <class Content>
void write_field(zvcrash_async_file* file, uint32_t field_id, Content content) {
    // content runs twice. With no file it measures the field, and that length is packed with the
    // field id. With the file it writes the bytes, so both runs must agree on the length.
    size_t length = content(nullptr);
    zvcrash_writer_pack(file, field_id, ZVCRASH_WRITER_TYPE_MESSAGE, &length);
    content(file);
}

struct symbol_found {
    char* name;
    uint64_t address;
    bool found;
};

void keep_symbol(uint64_t address, const char* name, void* context) {
    auto* found = static_cast<symbol_found*>(context);
    size_t length = 0;
    // At most SIZE-1 bytes are copied and the name is always terminated; longer names are cut.
    while (name[length] != '\0' && length < ZVCRASH_ASYNC_SYMBOL_NAME_SIZE - 1) {
        found->name[length] = name[length];
        ++length;
    }
    found->name[length] = '\0';
    found->address = address;
    found->found = true;
}

// Fills frame index of the storage with pc and, when the state symbolicates and an image holds
// lookup (pc, or one byte back for a return address), the symbol there.
void fill_frame(zvcrash_log_writer_t* writer, zvcrash_async_image_list* image_list, zvcrash_async_symbol_cache* cache, size_t index,
                uint64_t pc, uint64_t lookup) {
    zvcrash_writer_frame* frame = &writer->frame_storage.frames[index];
    frame->pc = pc;
    frame->symbol_name = nullptr;
    frame->symbol_start = 0;
    // Without symbolication, name storage or an image list, the frame keeps only its pc.
    if (writer->symbolication_strategy == 0 || writer->frame_storage.symbol_names == nullptr || image_list == nullptr) return;
    symbol_found found = {writer->frame_storage.symbol_names[index], 0, false};
    // The list is marked as being read around the lookup, as write_images does around its walk.
    zvcrash_async_image_list_set_reading(image_list, true);
    const zvcrash_async_image* image = zvcrash_async_image_containing_address(image_list, lookup);
    // Only the low two bits of the strategy are passed to the symbol search.
    if (image != nullptr) zvcrash_async_find_symbol(image, writer->symbolication_strategy & 3, cache, lookup, keep_symbol, &found);
    zvcrash_async_image_list_set_reading(image_list, false);
    if (found.found) {
        frame->symbol_name = found.name;
        frame->symbol_start = found.address;
    }
}

struct thread_walk {
    zvcrash_writer_register registers[ZVCRASH_X86_64_REG_COUNT];
    size_t register_count;
    size_t frame_count;
};

// Steps the cursor through at most 512 frames into the frame storage; the crashed thread's
// registers are those of its first frame.
void walk_thread(zvcrash_log_writer_t* writer, zvcrash_async_image_list* image_list, zvcrash_async_symbol_cache* cache,
                 zvcrash_async_frame_cursor* cursor, bool crashed, thread_walk* walk) {
    while (walk->frame_count < ZVCRASH_WRITER_MAX_FRAMES) {
        if (zvcrash_async_frame_cursor_next(cursor) != ZVCRASH_FRAME_OK) break;
        // Registers are recorded only for the crashed thread, taken from its first frame.
        if (crashed && walk->frame_count == 0) {
            size_t count = zvcrash_async_frame_cursor_get_regcount(cursor);
            // The count is clamped to the size of the registers array.
            if (count > ZVCRASH_X86_64_REG_COUNT) count = ZVCRASH_X86_64_REG_COUNT;
            for (size_t i = 0; i < count; ++i) {
                const auto regnum = static_cast<zvcrash_async_regnum>(i);
                uint64_t value = 0;
                // A register that cannot be read is recorded as 0, so each slot keeps its
                // position.
                if (zvcrash_async_frame_cursor_get_reg(cursor, regnum, &value) != ZVCRASH_FRAME_OK) value = 0;
                walk->registers[i] = {zvcrash_async_frame_cursor_get_regname(cursor, regnum), value};
            }
            walk->register_count = count;
        }
        uint64_t pc = 0;
        uint64_t lookup = 0;
        // A frame whose pc or lookup address cannot be had ends the walk.
        if (zvcrash_async_frame_cursor_get_reg(cursor, ZVCRASH_REG_IP, &pc) != ZVCRASH_FRAME_OK ||
            zvcrash_async_frame_cursor_get_lookup_address(cursor, &lookup) != ZVCRASH_FRAME_OK)
            break;
        fill_frame(writer, image_list, cache, walk->frame_count, pc, lookup);
        if (walk->frame_count > 0 && zvcrash_async_frame_cursor_follows_signal_frame(cursor)) {
            // The frame before is the signal trampoline, entered at its first instruction.
            const uint64_t trampoline = writer->frame_storage.frames[walk->frame_count - 1].pc;
            // The previous frame is looked up at its own pc rather than one byte back, since it
            // was not reached by a call.
            fill_frame(writer, image_list, cache, walk->frame_count - 1, trampoline, trampoline);
        }
        ++walk->frame_count;
    }
}

void write_thread(zvcrash_log_writer_t* writer, zvcrash_async_file* file, zvcrash_async_image_list* image_list,
                  zvcrash_async_symbol_cache* cache, uint32_t number, pid_t thread, bool crashed, const zvcrash_async_thread_state* state) {
    // Both counts start at 0, so a thread whose cursor cannot be made is still written, with no
    // frames or registers.
    thread_walk walk;
    walk.register_count = 0;
    walk.frame_count = 0;
    zvcrash_async_frame_cursor cursor;
    zvcrash_error_t made;
    const zvcrash_log_writer_thread_source* threads = writer->threads;
    zvcrash_async_thread_state stopped;
    // There are three ways in. A given state is the calling thread's own. The source's register
    // reader serves traced threads. Otherwise the cursor reads the thread itself.
    if (state != nullptr) {
        made = zvcrash_async_frame_cursor_init(&cursor, image_list->task, state, image_list);
    } else if (threads->registers != nullptr) {
        made = threads->registers(threads->context, thread, &stopped);
        if (made == ZVCRASH_OK) made = zvcrash_async_frame_cursor_init(&cursor, image_list->task, &stopped, image_list);
    } else {
        made = zvcrash_async_frame_cursor_thread_init(&cursor, image_list->task, thread, image_list);
    }
    if (made == ZVCRASH_OK) {
        // Every thread's walk reuses the writer's one walk and frame storage. Each thread's frames
        // are written before the next thread overwrites them.
        zvcrash_async_frame_cursor_use_storage(&cursor, &writer->frame_storage.walk);
        walk_thread(writer, image_list, cache, &cursor, crashed, &walk);
        zvcrash_async_frame_cursor_free(&cursor);
    }
    const zvcrash_writer_frame* frames = writer->frame_storage.frames;
    write_field(file, ZVCRASH_REPORT_THREADS, [&](zvcrash_async_file* f) {
        return zvcrash_writer_write_thread(f, number, crashed, walk.registers, walk.register_count, frames, walk.frame_count);
    });
}

// Every image of the list, a bounded number of them: a damaged list could lead round forever.
// Safe at crash time.
void write_images(zvcrash_async_file* file, zvcrash_async_image_list* image_list) {
    zvcrash_async_image_list_set_reading(image_list, true);
    uint32_t written = 0;
    // The walk stops at ZVCRASH_IMAGE_LIST_MAX_WALK images even if the list has not ended.
    for (const zvcrash_async_image* image = zvcrash_async_image_list_next(image_list, nullptr);
         image != nullptr && written < ZVCRASH_IMAGE_LIST_MAX_WALK; image = zvcrash_async_image_list_next(image_list, image), ++written) {
        uint8_t uuid[16];
        // The UUID pointer is null when the image has none to read.
        const bool has_uuid = zvcrash_async_image_uuid(image, uuid) == ZVCRASH_OK;
        const zvcrash_writer_image record = {
            zvcrash_async_image_base(image), zvcrash_async_image_size(image),     zvcrash_async_image_path(image),
            has_uuid ? uuid : nullptr,       zvcrash_async_image_cpu_type(image), zvcrash_async_image_cpu_subtype(image),
        };
        write_field(file, ZVCRASH_REPORT_BINARY_IMAGES,
                    [&](zvcrash_async_file* f) { return zvcrash_writer_write_binary_image(f, &record); });
    }
    zvcrash_async_image_list_set_reading(image_list, false);
}

void write_exception(zvcrash_log_writer_t* writer, zvcrash_async_file* file, zvcrash_async_image_list* image_list,
                     zvcrash_async_symbol_cache* cache) {
    const zvcrash_log_writer_exception* exception = &writer->uncaught_exception;
    ZVCRASH_WRITER_ASSERT(writer->uncaught_exception.has_exception);
    size_t count = exception->return_address_count;
    // Only as many addresses as the frame storage holds are written.
    if (count > ZVCRASH_WRITER_MAX_FRAMES) count = ZVCRASH_WRITER_MAX_FRAMES;
    // Every one a return address.
    for (size_t i = 0; i < count; ++i) {
        const uint64_t pc = exception->return_addresses[i];
        // Stepping one byte back looks up the call instead of the return point. A zero pc stays 0
        // rather than wrapping.
        fill_frame(writer, image_list, cache, i, pc, pc != 0 ? pc - 1 : pc);
    }
    const zvcrash_writer_frame* frames = writer->frame_storage.frames;
    write_field(file, ZVCRASH_REPORT_EXCEPTION, [&](zvcrash_async_file* f) {
        return zvcrash_writer_write_exception(f, exception->name.value, exception->reason.value, frames, count);
    });
}

// Copies the valid UTF-8 prefix of the bytes (at most 16) into out as a text; null when empty.
// Safe at crash time.
const char* keep_name(const char* bytes, size_t length, char (&out)[17]) {
    // 16 is the kernel's longest command name; out's 17th byte holds the terminator.
    if (length > 16) length = 16;
    const size_t valid = zvcrash_sysctl_valid_utf8_length(bytes, length);
    zvcrash_async_memcpy(out, bytes, valid);
    out[valid] = '\0';
    return valid > 0 ? out : nullptr;
}

// "/proc/<pid>/comm" into path. Safe at crash time.
void comm_path(int32_t pid, char (&path)[32]) {
    size_t at = 0;
    for (const char c : {'/', 'p', 'r', 'o', 'c', '/'}) path[at++] = c;
    // At most 6 + 10 digits + 6 = 22 bytes, which fit in 32.
    at += zvcrash_async_decimal(static_cast<uint32_t>(pid), path + at);
    for (const char c : {'/', 'c', 'o', 'm', 'm', '\0'}) path[at++] = c;
}

struct process_facts {
    const char* name;
    int32_t id;
    int64_t start_time;
    const char* parent_name;
    int32_t parent_id;
};

// The process the write runs in, as far as the state's facts no longer hold for it: a forked
// child has an id, a parent, a start time (and maybe a name) of its own, and any process may
// have been handed to another parent since. Safe at crash time: reads procfs with open, read and
// close into the state's own room; what cannot be read is left as enable found it.
process_facts current_process(zvcrash_log_writer_t* writer) {
    auto& process = writer->process_info;
    // The facts start from what enable recorded.
    process_facts facts = {process.name.value, process.id, process.start_time, process.parent_name.value, process.parent_id};
    // Only zvcrash_log_writer_init sets read_at_write. A writer made only from given facts reports
    // them unchanged.
    if (!process.read_at_write) return facts;
    facts.id = static_cast<int32_t>(getpid());
    facts.parent_id = static_cast<int32_t>(getppid());
    // The name and start time are read again only when the id differs from enable's, as in a
    // forked child.
    if (facts.id != process.id) {
        // The record is read into the writer's own fixed room. A record cut to that room still
        // parses if it reaches the start ticks.
        const size_t length = zvcrash_async_read_file("/proc/self/stat", process.record_read, sizeof process.record_read);
        zvcrash_process_stat stat;
        if (length > 0 && zvcrash_process_stat_parse(process.record_read, length, &stat)) {
            facts.name = keep_name(stat.name, stat.name_length, process.name_read);
            // The start time is rebuilt in whole seconds and only when enable found a tick rate;
            // otherwise enable's is kept.
            if (process.ticks_per_second > 0) {
                facts.start_time =
                    process.boot_time + static_cast<int64_t>(stat.start_ticks / static_cast<uint64_t>(process.ticks_per_second));
            }
        }
    }
    char path[32];
    // The parent's name is read every time, since the process may have been handed to another
    // parent.
    comm_path(facts.parent_id, path);
    size_t length = zvcrash_async_read_file(path, process.record_read, sizeof process.record_read);
    // The kernel ends the name with a newline.
    if (length > 0 && process.record_read[length - 1] == '\n') --length;
    if (length > 0) {
        facts.parent_name = keep_name(process.record_read, length, process.parent_name_read);
    } else if (facts.parent_id != process.parent_id) {
        facts.parent_name = nullptr;
    }
    return facts;
}

void write_signal(zvcrash_async_file* file, const zvcrash_log_crash_info* crash) {
    char name_text[ZVCRASH_ASYNC_SIGNAL_NUMBER_TEXT_SIZE];
    char code_text[ZVCRASH_ASYNC_SIGNAL_NUMBER_TEXT_SIZE];
    const zvcrash_log_signal_info& signal = crash->signal;
    const char* name = zvcrash_async_signal_signame(signal.signo);
    // A signal or code without a name is written as its number.
    if (name == nullptr) name = zvcrash_async_signal_number_text(signal.signo, name_text);
    const char* code = zvcrash_async_signal_sigcode(signal.signo, signal.code);
    if (code == nullptr) code = zvcrash_async_signal_number_text(signal.code, code_text);
    const zvcrash_log_mach_exception_info* mach = crash->mach_exception;
    write_field(file, ZVCRASH_REPORT_SIGNAL, [&](zvcrash_async_file* f) {
        // All Mach fields are zero or null when the crash carries no Mach exception.
        return zvcrash_writer_write_signal(f, name, code, signal.address, mach != nullptr, mach != nullptr ? mach->type : 0,
                                           mach != nullptr ? mach->codes : nullptr, mach != nullptr ? mach->code_count : 0);
    });
}

}  // namespace

const zvcrash_log_writer_thread_source* zvcrash_log_writer_live_threads() { return &kLiveThreads; }

zvcrash_log_writer_thread_source zvcrash_log_writer_traced_threads(zvcrash_async_thread_tracer* tracer) {
    // The tracer is the context handed back to every call; left_out is null, and registers come
    // from the tracer.
    return {traced_suspend, traced_count, traced_thread, traced_resume, tracer, nullptr, traced_registers};
}

const zvcrash_log_writer_thread_source* zvcrash_log_writer_crash_threads() { return &kCrashThreads; }

zvcrash_error_t zvcrash_log_writer_init_with_facts(zvcrash_log_writer_t* writer, const char* app_identifier, const char* app_version,
                                                   const char* app_marketing_version, uint32_t symbolication_strategy, bool user_requested,
                                                   const zvcrash_log_writer_facts* facts) {
    // Zeroing first makes every pointer null. zvcrash_log_writer_free is then valid after any
    // early return.
    memset(writer, 0, sizeof *writer);
    writer->symbolication_strategy = symbolication_strategy;
    writer->user_requested = user_requested;
    writer->threads = &kLiveThreads;
    // The clock is a field so the report time comes from a replaceable function; it is time by
    // default.
    writer->clock = time;
    text_set(&writer->application_info.identifier, app_identifier);
    text_set(&writer->application_info.version, app_version);
    text_set(&writer->application_info.marketing_version, app_marketing_version);
    if (!prepare_frame_storage(writer)) return ZVCRASH_ERR_NOMEM;
    // Without facts, everything past the application texts and storage stays zero.
    if (facts == nullptr) return ZVCRASH_OK;

    memcpy(writer->uuid, facts->uuid, sizeof writer->uuid);
    text_set(&writer->system_info.version, facts->os_version);
    text_set(&writer->system_info.build, facts->os_build);
    text_set(&writer->machine_info.model, facts->model);
    writer->machine_info.cpu_type = facts->cpu_type;
    writer->machine_info.cpu_subtype = facts->cpu_subtype;
    writer->machine_info.physical_cpu_count = facts->physical_cpu_count;
    writer->machine_info.logical_cpu_count = facts->logical_cpu_count;
    text_set(&writer->process_info.name, facts->process_name);
    writer->process_info.id = facts->process_id;
    text_set(&writer->process_info.path, facts->process_path);
    writer->process_info.start_time = facts->start_time;
    text_set(&writer->process_info.parent_name, facts->parent_process_name);
    writer->process_info.parent_id = facts->parent_process_id;
    writer->process_info.native = facts->native;
    return ZVCRASH_OK;
}

zvcrash_error_t zvcrash_log_writer_init(zvcrash_log_writer_t* writer, const char* app_identifier, const char* app_version,
                                        const char* app_marketing_version, uint32_t symbolication_strategy, bool user_requested) {
    zvcrash_error_t result = zvcrash_log_writer_init_with_facts(writer, app_identifier, app_version, app_marketing_version,
                                                                symbolication_strategy, user_requested, nullptr);
    if (result != ZVCRASH_OK) return result;
    // Each writer made this way gets a UUID of its own.
    new_uuid(writer->uuid);
    // Stopping the other threads at crash time needs its signal and slots ready now.
    zvcrash_async_thread_rendezvous_prepare(0);
    // The copies a crash makes of tables the image list holds none of (images found at crash
    // time) come from room reserved now. Without it those frames go unnamed, and are walked by
    // frame pointers: no reason to refuse the rest.
    if (!user_requested) zvcrash_async_crash_arena_reserve(ZVCRASH_CRASH_ARENA_BYTES);

    const std::shared_ptr<ZVCrashProcessInfo> process = ZVCrashProcessInfo::currentProcessInfo();
    // Returning here leaves the texts and storage already set, and zvcrash_log_writer_free still
    // releases them.
    if (process == nullptr) return ZVCRASH_ERR_INVAL;
    writer->process_info.id = process->processID();
    if (process->processName()) text_set(&writer->process_info.name, process->processName()->c_str());
    // Only whole seconds of the start time are kept.
    writer->process_info.start_time = process->startTime().tv_sec;
    const std::string path = executable_path();
    if (!path.empty()) text_set(&writer->process_info.path, path.c_str());
    writer->process_info.parent_id = process->parentProcessID();
    // The parent's name stays unset when the parent cannot be read or its name is empty.
    if (const auto parent = ZVCrashProcessInfo::withProcessID(process->parentProcessID()); parent != nullptr && parent->processName()) {
        text_set(&writer->process_info.parent_name, parent->processName()->c_str());
    }
    long ticks = 0;
    // ticks_per_second stays 0 when the base is unavailable. current_process then keeps enable's
    // start time.
    if (ZVCrashProcessInfo::startTimeBase(&writer->process_info.boot_time, &ticks)) writer->process_info.ticks_per_second = ticks;
    writer->process_info.read_at_write = true;

    bool found = false;
    const std::string model = sysctl_text("hw.model", &found);
    if (found) text_set(&writer->machine_info.model, model.c_str());
    int32_t value = 0;
    if (zvcrash_sysctl_int("hw.cputype", &value)) writer->machine_info.cpu_type = value;
    if (zvcrash_sysctl_int("hw.cpusubtype", &value)) writer->machine_info.cpu_subtype = value;
    if (zvcrash_sysctl_int("hw.physicalcpu_max", &value)) writer->machine_info.physical_cpu_count = static_cast<uint32_t>(value);
    if (zvcrash_sysctl_int("hw.logicalcpu_max", &value)) writer->machine_info.logical_cpu_count = static_cast<uint32_t>(value);
    // The process counts as native unless the name reads and is 0.
    writer->process_info.native = !(zvcrash_sysctl_int("sysctl.proc_native", &value) && value == 0);
    const std::string build = sysctl_text("kern.osversion", &found);
    if (found) text_set(&writer->system_info.build, build.c_str());

    const std::string release = sysctl_text("kern.osrelease", &found);
    // Only the numbers are kept: "6.1.0-13-amd64" becomes "6.1".
    if (found) text_set(&writer->system_info.version, os_version_text(ZVCrashHostInfo(release).darwinVersion()).c_str());
    return ZVCRASH_OK;
}

void zvcrash_log_writer_set_exception(zvcrash_log_writer_t* writer, const char* name, const char* reason, const uint64_t* return_addresses,
                                      size_t return_address_count) {
    // A writer holds one exception; a second call stops the process.
    ZVCRASH_WRITER_ASSERT(writer->uncaught_exception.has_exception == false);
    zvcrash_log_writer_exception* exception = &writer->uncaught_exception;
    exception->has_exception = true;
    // A null name or reason is stored as an empty text.
    text_set(&exception->name, name != nullptr ? name : "");
    text_set(&exception->reason, reason != nullptr ? reason : "");
    exception->return_address_count = 0;
    exception->return_addresses = nullptr;
    if (return_address_count > 0 && return_addresses != nullptr) {
        // If the copy cannot be allocated, the exception keeps no addresses but keeps its name and
        // reason.
        exception->return_addresses = static_cast<uint64_t*>(malloc(return_address_count * sizeof(uint64_t)));
        if (exception->return_addresses != nullptr) {
            memcpy(exception->return_addresses, return_addresses, return_address_count * sizeof(uint64_t));
            exception->return_address_count = return_address_count;
        }
    }
}

void zvcrash_log_writer_set_custom_data(zvcrash_log_writer_t* writer, const void* data, size_t length) {
    // Setting again replaces the old bytes; null data removes the field.
    free(writer->custom_data.bytes);
    writer->custom_data.bytes = nullptr;
    writer->custom_data.length = 0;
    if (data == nullptr) return;
    // A copy even of no bytes, so that empty data is still written.
    writer->custom_data.bytes = static_cast<uint8_t*>(malloc(length > 0 ? length : 1));
    if (writer->custom_data.bytes == nullptr) return;
    memcpy(writer->custom_data.bytes, data, length);
    writer->custom_data.length = length;
}

zvcrash_error_t zvcrash_log_writer_write(zvcrash_log_writer_t* writer, pid_t crashed_thread, zvcrash_async_image_list* image_list,
                                         zvcrash_async_file* file, const zvcrash_log_crash_info* crash,
                                         const zvcrash_async_thread_state* current_state) {
    const zvcrash_log_writer_thread_source* threads = writer->threads;
    // A thread list that cannot be had is an empty one: the report still says what it can.
    const bool suspended = threads->suspend(threads->context) == ZVCRASH_OK;
    const uint32_t thread_count = suspended ? threads->count(threads->context) : 0;
    // Only now, with no thread left to dlclose a library or resync the list under it. Threads that
    // could not be stopped do not keep it from running: its reads are checked and its walks
    // bounded, and a library left out would cost every frame in it.
    if (writer->image_feeder != nullptr) zvcrash_async_image_feeder_catch_up(writer->image_feeder);

    zvcrash_async_symbol_cache cache;
    zvcrash_async_symbol_cache_init(&cache);
    // Rules found for an earlier report may be of images no longer loaded.
    zvcrash_async_walk_storage_forget_rules(&writer->frame_storage.walk);

    zvcrash_writer_write_file_header(file);

    write_field(file, ZVCRASH_REPORT_REPORT_INFO,
                [&](zvcrash_async_file* f) { return zvcrash_writer_write_report_info(f, writer->user_requested, writer->uuid); });

    time_t now = writer->clock(nullptr);
    // A failing clock, returning -1, gives a timestamp of 0.
    const int64_t timestamp = now == static_cast<time_t>(-1) ? 0 : static_cast<int64_t>(now);
    write_field(file, ZVCRASH_REPORT_SYSTEM_INFO, [&](zvcrash_async_file* f) {
        // A missing build is written as an empty text; the other texts are passed as they are.
        const char* build = writer->system_info.build.value != nullptr ? writer->system_info.build.value : "";
        return zvcrash_writer_write_system_info(f, ZVCRASH_OS_LINUX, writer->system_info.version.value, build, ZVCRASH_ARCH_X86_64,
                                                timestamp);
    });

    write_field(file, ZVCRASH_REPORT_MACHINE_INFO, [&](zvcrash_async_file* f) {
        const auto& machine = writer->machine_info;
        return zvcrash_writer_write_machine_info(f, machine.model.value, static_cast<uint64_t>(machine.cpu_type),
                                                 static_cast<uint64_t>(machine.cpu_subtype), machine.physical_cpu_count,
                                                 machine.logical_cpu_count);
    });

    write_field(file, ZVCRASH_REPORT_APPLICATION_INFO, [&](zvcrash_async_file* f) {
        const auto& app = writer->application_info;
        return zvcrash_writer_write_application_info(f, app.identifier.value, app.version.value, app.marketing_version.value);
    });

    // The process facts are read before the threads are walked, into the writer's own room.
    const process_facts process = current_process(writer);
    write_field(file, ZVCRASH_REPORT_PROCESS_INFO, [&](zvcrash_async_file* f) {
        return zvcrash_writer_write_process_info(f, process.name, static_cast<uint32_t>(process.id), writer->process_info.path.value,
                                                 process.parent_name, static_cast<uint32_t>(process.parent_id), writer->process_info.native,
                                                 static_cast<uint64_t>(process.start_time));
    });

    // The calling thread is not among the stopped ones; it takes its place by thread id, which is
    // the order in which the kernel lists the threads it created.
    const pid_t self = zvcrash_async_current_thread_port();
    // With no state, the calling thread is not written at all: it is never inserted and is skipped
    // when listed. With a state it is inserted by id. For listed ids 100, 102, 105 and self 103,
    // the numbers are 100→0, 102→1, 103→2, 105→3.
    bool self_written = current_state == nullptr;
    uint32_t number = 0;
    for (uint32_t i = 0; i < thread_count; ++i) {
        const pid_t thread = threads->thread(threads->context, i);
        if (!self_written && self < thread) {
            write_thread(writer, file, image_list, &cache, number++, self, self == crashed_thread, current_state);
            self_written = true;
        }
        // A listed calling thread is skipped so it is not written twice.
        if (thread == self) continue;
        write_thread(writer, file, image_list, &cache, number++, thread, thread == crashed_thread, nullptr);
    }
    // A calling thread whose id is above every listed one comes last.
    if (!self_written) write_thread(writer, file, image_list, &cache, number++, self, self == crashed_thread, current_state);
    // The left-out count is asked for only from a suspended source that offers it; the field
    // appears only when it is above 0.
    const uint32_t left_out = suspended && threads->left_out != nullptr ? threads->left_out(threads->context) : 0;
    if (left_out > 0) zvcrash_writer_pack(file, ZVCRASH_REPORT_THREADS_LEFT_OUT, ZVCRASH_WRITER_TYPE_UINT32, &left_out);

    write_images(file, image_list);

    // The exception fills the same frame storage the last thread used, after that thread's frames
    // are written.
    if (writer->uncaught_exception.has_exception) write_exception(writer, file, image_list, &cache);

    write_signal(file, crash);

    // Empty custom data still has non-null bytes, so it is written as an empty field.
    if (writer->custom_data.bytes != nullptr) {
        const zvcrash_writer_bytes bytes = {writer->custom_data.bytes, writer->custom_data.length};
        zvcrash_writer_pack(file, ZVCRASH_REPORT_CUSTOM_DATA, ZVCRASH_WRITER_TYPE_BYTES, &bytes);
    }

    zvcrash_async_symbol_cache_free(&cache);
    // The last buffer is out before any thread runs again.
    const bool flushed = zvcrash_async_file_flush(file);
    // Threads are resumed only if they were suspended. With the crash source, resume does nothing.
    if (suspended) threads->resume(threads->context);
    // The report succeeds only if the flush succeeded and the file was never cut short.
    return flushed && !zvcrash_async_file_incomplete(file) ? ZVCRASH_OK : ZVCRASH_ERR_OUTPUT;
}

zvcrash_error_t zvcrash_log_writer_close(zvcrash_log_writer_t*) { return ZVCRASH_OK; }

void zvcrash_log_writer_free(zvcrash_log_writer_t* writer) {
    text_free(&writer->system_info.version);
    text_free(&writer->system_info.build);
    text_free(&writer->machine_info.model);
    text_free(&writer->application_info.identifier);
    text_free(&writer->application_info.version);
    text_free(&writer->application_info.marketing_version);
    text_free(&writer->process_info.name);
    text_free(&writer->process_info.path);
    text_free(&writer->process_info.parent_name);
    // Exception texts are freed only when one was set. Resetting the exception lets
    // zvcrash_log_writer_set_exception's check pass again.
    if (writer->uncaught_exception.has_exception) {
        text_free(&writer->uncaught_exception.name);
        text_free(&writer->uncaught_exception.reason);
        free(writer->uncaught_exception.return_addresses);
        writer->uncaught_exception = {};
    }
    free(writer->custom_data.bytes);
    writer->custom_data.bytes = nullptr;
    writer->custom_data.length = 0;
    free(writer->frame_storage.frames);
    free(writer->frame_storage.symbol_names);
    zvcrash_async_walk_storage_free(&writer->frame_storage.walk);
    // Storage is reset to zero after its parts are released.
    writer->frame_storage = {};
}
