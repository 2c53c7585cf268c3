/*
 * Tests reading stored crash report files into ZVCrashReport. A file is the eight header bytes 'z'
 * 'v' 'c' 'r' 'a' 's' 'h' 1 followed by a protobuf-c CrashReport message. read wraps
 * ZVCrashReport::fromData and checks that exactly one of a report or an error comes back. Test
 * messages are built in memory from protobuf-c structures (FilledReport, MinimalReport), then
 * packed, given a header and read. Checks that protobuf-c cannot pack or unpack call the
 * extraction functions directly. The tests cover agreement between the encoder and protobuf-c,
 * every reader error text, processor defaults, frame limits, program-counter masking, enum numbers
 * outside the schema, timestamps and image lookup by address.
 */
#include "crashreporter/report/ZVCrashReport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "crashreporter/async/writer/zvcrash_writer_pack.h"
#include "crashreporter/report/ZVCrashReportExtraction.h"
#include "crashreporter/report/ZVCrashReportTesting.h"
#include "crashreporter/report/zvcrash.pb-c.h"

namespace zvcrash {
namespace {

using Bytes = std::vector<uint8_t>;

// Every reader failure in these tests must be in ZVCrashReporterErrorDomain with code 2. When
// error is given it gets the failure message, or an empty string on success.
std::optional<ZVCrashReport> read(const Bytes& bytes, std::string* error = nullptr) {
    std::optional<velmo::Error> failure;
    auto report = ZVCrashReport::fromData(bytes, &failure);
    if (error != nullptr) *error = failure ? failure->message() : "";
    if (report) {
        EXPECT_FALSE(failure);
    } else {
        EXPECT_TRUE(failure);
        if (failure) {
            EXPECT_EQ(ZVCrashReporterErrorDomain, failure->domain());
            EXPECT_EQ(2, failure->code());
        }
    }
    return report;
}

// Puts the eight header bytes fromData expects, the magic then version 1, in front of a packed
// message body.
Bytes withHeader(const Bytes& body) {
    Bytes file = {'z', 'v', 'c', 'r', 'a', 's', 'h', 1};
    file.insert(file.end(), body.begin(), body.end());
    return file;
}

// The buffer is sized by protobuf-c's own size calculation, so pack fills it exactly.
Bytes packed(const Zvcrash__CrashReport& message) {
    Bytes body(zvcrash__crash_report__get_packed_size(&message));
    zvcrash__crash_report__pack(&message, body.data());
    return body;
}

// The top-level field numbers of a report body, in file order (fields are messages, bytes or
// varints).
std::vector<uint32_t> topLevelFields(const Bytes& file) {
    // Starts right after the file header. Each tag varint is the field number shifted left three
    // bits plus the wire type. For example, tag byte 0x4A is 9 << 3 | 2: field 9,
    // length-delimited.
    std::vector<uint32_t> fields;
    size_t i = ZVCRASH_REPORT_FILE_HEADER_LENGTH;
    auto varint = [&] {
        uint64_t value = 0;
        // Varints carry seven bits per byte, lowest first, and a set high bit means another byte
        // follows. The loop also stops at the end of the buffer, so a truncated varint returns the
        // bits read so far.
        for (int shift = 0; i < file.size(); shift += 7) {
            uint8_t byte = file[i++];
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) break;
        }
        return value;
    };
    while (i < file.size()) {
        uint64_t tag = varint();
        fields.push_back(static_cast<uint32_t>(tag >> 3));
        // A varint field's value is read and dropped.
        if ((tag & 7) == ZVCRASH_WRITER_WIRE_VARINT) {
            varint();
            continue;
        }
        // Any other wire type fails this expectation and is then skipped as if length-delimited.
        EXPECT_EQ(ZVCRASH_WRITER_WIRE_LENGTH_DELIMITED, tag & 7);
        // A message or bytes field is skipped by its length prefix without looking inside.
        i += varint();
    }
    return fields;
}

TEST(ZVCrashReport, EncoderOutputReadsBackIntoTheSameValues) {
    const ZVCrashReport report = testing::fullCrashReport();
    // operator== compares every value. The checks that follow pin accessor formats: the report
    // UUID as uppercase hyphenated text, the image UUID as lowercase hex without hyphens, and the
    // threads-left-out count.
    auto decoded = read(testing::encodeCrashReport(report));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(report, *decoded);
    EXPECT_EQ("E621E1F8-C36C-492A-93FC-0C247A3E6E5F", decoded->uuidRef()->uuidString());
    EXPECT_EQ("01ab02030405060708090a0b0c0d0e0f", decoded->images()[0].imageUUID());
    EXPECT_TRUE(decoded->hasMachineInfo());
    EXPECT_TRUE(decoded->hasProcessInfo());
    EXPECT_TRUE(decoded->hasExceptionInfo());
    EXPECT_EQ(3u, decoded->threadsLeftOut());
}

// The same report filled in through protobuf-c's own structures.
struct FilledReport {
    // Both image records point at the same imageUuid bytes.
    uint8_t uuid[16] = {0xE6, 0x21, 0xE1, 0xF8, 0xC3, 0x6C, 0x49, 0x2A, 0x93, 0xFC, 0x0C, 0x24, 0x7A, 0x3E, 0x6E, 0x5F};
    uint8_t imageUuid[16] = {0x01, 0xAB, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    // Holds a zero byte and 0xFF, so the custom data round-trips only if it is kept as four raw
    // bytes and not as text.
    uint8_t custom[4] = {'{', '}', 0, 0xFF};
    // UINT64_MAX is the largest value a varint holds and takes ten bytes on the wire.
    uint64_t codes[3] = {2, 0x10, UINT64_MAX};
    // Every nested message lives in this struct and the top message points into it. A copy would
    // still point at the original's members, so a FilledReport is used only in place.
    Zvcrash__CrashReport message;
    Zvcrash__CrashReport__ReportInfo reportInfo;
    Zvcrash__CrashReport__SystemInfo systemInfo;
    Zvcrash__CrashReport__MachineInfo machineInfo;
    Zvcrash__CrashReport__Processor processor, imageProcessor[2];
    Zvcrash__CrashReport__ApplicationInfo applicationInfo;
    Zvcrash__CrashReport__ProcessInfo processInfo;
    Zvcrash__CrashReport__Thread thread[2];
    Zvcrash__CrashReport__Thread* threads[2];
    Zvcrash__CrashReport__Thread__StackFrame frame[4];
    Zvcrash__CrashReport__Thread__StackFrame* frames0[2];
    Zvcrash__CrashReport__Thread__StackFrame* frames1[1];
    Zvcrash__CrashReport__Thread__StackFrame* exceptionFrames[1];
    Zvcrash__CrashReport__Symbol symbol[3];
    Zvcrash__CrashReport__Thread__RegisterValue reg[2];
    Zvcrash__CrashReport__Thread__RegisterValue* registers[2];
    Zvcrash__CrashReport__BinaryImage image[2];
    Zvcrash__CrashReport__BinaryImage* images[2];
    Zvcrash__CrashReport__Exception exception;
    Zvcrash__CrashReport__Signal signal;
    Zvcrash__CrashReport__Signal__MachException mach;

    // Each sub-message is initialised before its fields are set. For protobuf-c optional scalars,
    // the has_ flags must be true or the values are not packed.
    FilledReport() {
        zvcrash__crash_report__init(&message);
        zvcrash__crash_report__report_info__init(&reportInfo);
        reportInfo.user_requested = false;
        reportInfo.has_uuid = true;
        reportInfo.uuid = {16, uuid};
        message.report_info = &reportInfo;

        zvcrash__crash_report__system_info__init(&systemInfo);
        systemInfo.has_operating_system = true;
        systemInfo.operating_system = ZVCRASH__CRASH_REPORT__SYSTEM_INFO__OPERATING_SYSTEM__LINUX;
        systemInfo.os_version = const_cast<char*>("6.1.0");
        systemInfo.os_build = const_cast<char*>("#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1");
        systemInfo.architecture = ZVCRASH__ARCHITECTURE__X86_64;
        systemInfo.timestamp = 1765400000;
        message.system_info = &systemInfo;

        // Machine info and both images get the same encoding, type and subtype.
        auto x86_64 = [](Zvcrash__CrashReport__Processor& p) {
            zvcrash__crash_report__processor__init(&p);
            p.has_encoding = true;
            p.encoding = ZVCRASH__CRASH_REPORT__PROCESSOR__TYPE_ENCODING__TYPE_ENCODING_MACH;
            p.type = 0x1000007;
            p.subtype = 3;
        };
        x86_64(processor);
        zvcrash__crash_report__machine_info__init(&machineInfo);
        machineInfo.model = const_cast<char*>("Standard PC (Q35 + ICH9, 2009)");
        machineInfo.processor = &processor;
        machineInfo.processor_count = 4;
        machineInfo.logical_processor_count = 8;
        message.machine_info = &machineInfo;

        zvcrash__crash_report__application_info__init(&applicationInfo);
        applicationInfo.identifier = const_cast<char*>("com.velmo.Velmo");
        applicationInfo.version = const_cast<char*>("42");
        applicationInfo.marketing_version = const_cast<char*>("1.0.0");
        message.application_info = &applicationInfo;

        zvcrash__crash_report__process_info__init(&processInfo);
        processInfo.process_name = const_cast<char*>("Velmo");
        processInfo.process_id = 4242;
        processInfo.process_path = const_cast<char*>("/opt/velmo/bin/Velmo");
        processInfo.parent_process_name = const_cast<char*>("systemd");
        processInfo.parent_process_id = 1;
        processInfo.native = true;
        processInfo.has_start_time = true;
        processInfo.start_time = 1765399000;
        message.process_info = &processInfo;

        // frame[1] has no symbol. frame[1] and frame[3] share pc 0x401500, one in thread 0 and one
        // in the exception.
        for (auto& s : symbol) zvcrash__crash_report__symbol__init(&s);
        for (auto& f : frame) zvcrash__crash_report__thread__stack_frame__init(&f);
        symbol[0].name = const_cast<char*>("crash_here");
        symbol[0].start_address = 0x401200;
        frame[0].pc = 0x401234;
        frame[0].symbol = &symbol[0];
        frame[1].pc = 0x401500;
        symbol[1].name = const_cast<char*>("futex_wait");
        symbol[1].start_address = 0x7f0000000ff0;
        frame[2].pc = 0x7f0000001000;
        frame[2].symbol = &symbol[1];
        symbol[2].name = const_cast<char*>("throw_it");
        symbol[2].start_address = 0x4014f0;
        frame[3].pc = 0x401500;
        frame[3].symbol = &symbol[2];

        for (auto& r : reg) zvcrash__crash_report__thread__register_value__init(&r);
        reg[0].name = const_cast<char*>("rip");
        reg[0].value = 0x401234;
        reg[1].name = const_cast<char*>("rsp");
        reg[1].value = 0x7ffc0000;
        registers[0] = &reg[0];
        registers[1] = &reg[1];

        // thread[1] keeps the init defaults for crashed and registers, so it is a plain thread
        // with no register state.
        for (auto& t : thread) zvcrash__crash_report__thread__init(&t);
        frames0[0] = &frame[0];
        frames0[1] = &frame[1];
        thread[0].thread_number = 0;
        thread[0].crashed = true;
        thread[0].n_frames = 2;
        thread[0].frames = frames0;
        thread[0].n_registers = 2;
        thread[0].registers = registers;
        frames1[0] = &frame[2];
        thread[1].thread_number = 1;
        thread[1].n_frames = 1;
        thread[1].frames = frames1;
        threads[0] = &thread[0];
        threads[1] = &thread[1];
        message.n_threads = 2;
        message.threads = threads;
        // Without has_threads_left_out the count 3 would not be packed, and the report would read
        // back with none left out.
        message.has_threads_left_out = true;
        message.threads_left_out = 3;

        const char* names[2] = {"/opt/velmo/bin/Velmo", "/usr/lib/x86_64-linux-gnu/libc.so.6"};
        const uint64_t bases[2] = {0x400000, 0x7f0000000000};
        const uint64_t sizes[2] = {0x10000, 0x200000};
        // Two images, each with its own processor record but the shared UUID bytes.
        for (int i = 0; i < 2; ++i) {
            zvcrash__crash_report__binary_image__init(&image[i]);
            x86_64(imageProcessor[i]);
            image[i].base_address = bases[i];
            image[i].size = sizes[i];
            image[i].name = const_cast<char*>(names[i]);
            image[i].has_uuid = true;
            image[i].uuid = {16, imageUuid};
            image[i].code_type = &imageProcessor[i];
            images[i] = &image[i];
        }
        message.n_binary_images = 2;
        message.binary_images = images;

        zvcrash__crash_report__exception__init(&exception);
        exception.name = const_cast<char*>("std::runtime_error");
        exception.reason = const_cast<char*>("no microphone");
        // The exception has its own one-frame backtrace, apart from the threads.
        exceptionFrames[0] = &frame[3];
        exception.n_frames = 1;
        exception.frames = exceptionFrames;
        message.exception = &exception;

        zvcrash__crash_report__signal__init(&signal);
        signal.name = const_cast<char*>("SIGSEGV");
        signal.code = const_cast<char*>("SEGV_MAPERR");
        signal.address = 0x10;
        // The Mach exception carries the three codes, including the UINT64_MAX edge value.
        zvcrash__crash_report__signal__mach_exception__init(&mach);
        mach.type = 1;
        mach.n_codes = 3;
        mach.codes = codes;
        signal.mach_exception = &mach;
        message.signal = &signal;

        message.has_custom_data = true;
        message.custom_data = {4, custom};
    }
};

TEST(ZVCrashReport, EncoderAgreesWithProtobufC) {
    const Bytes file = testing::encodeCrashReport(testing::fullCrashReport());
    // The first eight bytes are the file header, which protobuf-c does not understand, so only the
    // body is unpacked.
    auto* unpacked = zvcrash__crash_report__unpack(nullptr, file.size() - 8, file.data() + 8);
    ASSERT_NE(nullptr, unpacked);
    FilledReport filled;
    // protobuf-c packs in field-number order, so equal messages pack to equal bytes.
    EXPECT_EQ(packed(filled.message), packed(*unpacked));
    zvcrash__crash_report__free_unpacked(unpacked, nullptr);
    // Repeated fields show one entry per element, so 3 and 4 each appear twice. The encoder's
    // field order is not field-number order, which is why the encoder's file is compared only
    // after protobuf-c repacks it.
    EXPECT_EQ((std::vector<uint32_t>{9, 1, 8, 2, 7, 3, 3, 11, 4, 4, 5, 6, 10}), topLevelFields(file));
    // And what protobuf-c writes reads back into the same report.
    auto fromProtobufC = read(withHeader(packed(filled.message)));
    ASSERT_TRUE(fromProtobufC);
    EXPECT_EQ(testing::fullCrashReport(), *fromProtobufC);
}

// The smallest message the reader accepts: every required field, one thread, one image.
struct MinimalReport {
    // The required parts, all attached by the constructor.
    Zvcrash__CrashReport message;
    Zvcrash__CrashReport__SystemInfo systemInfo;
    Zvcrash__CrashReport__ApplicationInfo applicationInfo;
    Zvcrash__CrashReport__Signal signal;
    Zvcrash__CrashReport__Thread thread;
    Zvcrash__CrashReport__Thread* threads[1] = {&thread};
    Zvcrash__CrashReport__BinaryImage image;
    Zvcrash__CrashReport__BinaryImage* images[1] = {&image};
    // Parts the cases add.
    Zvcrash__CrashReport__ReportInfo reportInfo;
    Zvcrash__CrashReport__MachineInfo machineInfo;
    Zvcrash__CrashReport__Signal__MachException mach;
    // Owns the code array a case hands to mach, so the array outlives packing.
    std::vector<uint64_t> codes;
    // A frame list whose only entry is null, the "missing stack frame" case.
    Zvcrash__CrashReport__Thread__StackFrame* nullFrame[1] = {nullptr};
    Zvcrash__CrashReport__Thread__RegisterValue reg;
    Zvcrash__CrashReport__Thread__RegisterValue* registers[1] = {&reg};
    Zvcrash__CrashReport__Exception exception;
    // One byte short of a 16-byte UUID.
    uint8_t shortUuid[15] = {};

    // Required strings are set to "" rather than left null, because a null string field is exactly
    // what the asMessage cases use to trigger "missing" errors.
    MinimalReport() {
        zvcrash__crash_report__init(&message);
        zvcrash__crash_report__system_info__init(&systemInfo);
        systemInfo.os_version = const_cast<char*>("");
        systemInfo.architecture = ZVCRASH__ARCHITECTURE__X86_64;
        message.system_info = &systemInfo;
        zvcrash__crash_report__application_info__init(&applicationInfo);
        applicationInfo.identifier = const_cast<char*>("");
        applicationInfo.version = const_cast<char*>("");
        message.application_info = &applicationInfo;
        zvcrash__crash_report__signal__init(&signal);
        signal.name = const_cast<char*>("");
        signal.code = const_cast<char*>("");
        message.signal = &signal;
        zvcrash__crash_report__thread__init(&thread);
        message.n_threads = 1;
        message.threads = threads;
        zvcrash__crash_report__binary_image__init(&image);
        image.name = const_cast<char*>("");
        message.n_binary_images = 1;
        message.binary_images = images;
        zvcrash__crash_report__report_info__init(&reportInfo);
        zvcrash__crash_report__machine_info__init(&machineInfo);
        zvcrash__crash_report__signal__mach_exception__init(&mach);
        zvcrash__crash_report__thread__register_value__init(&reg);
        zvcrash__crash_report__exception__init(&exception);
        exception.name = const_cast<char*>("");
        exception.reason = const_cast<char*>("");
    }
};

// Gives the what() text of an extraction error, or an empty string when step finishes. Any other
// exception propagates and fails the test.
std::string extractionError(const std::function<void()>& step) {
    try {
        step();
    } catch (const extraction::ZVCrashReportExtractionError& e) {
        return e.what();
    }
    return "";
}

// Raw file bytes for cases that never reach protobuf-c.
Bytes file(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

TEST(ZVCrashReport, EveryErrorTextWithTheSmallestInputThatGivesIt) {
    using Mutation = std::function<void(MinimalReport&)>;
    // The reader's answer to a mutated minimal message, packed into a file.
    auto asFile = [](const Mutation& mutate) {
        // Each call builds a fresh MinimalReport, so no mutation leaks into another case.
        return [mutate] {
            MinimalReport minimal;
            mutate(minimal);
            std::string error;
            read(withHeader(packed(minimal.message)), &error);
            return error;
        };
    };
    // protobuf-c refuses to unpack a message without its required fields, so these checks can
    // only be reached with a message built in memory.
    auto asMessage = [](const Mutation& mutate) {
        return [mutate] {
            MinimalReport minimal;
            mutate(minimal);
            return extractionError([&] { extraction::extractReport(minimal.message); });
        };
    };
    auto asBytes = [](Bytes bytes) {
        // Copies the bytes into the thunk, so it stays valid after the case list is built.
        return [bytes] {
            std::string error;
            read(bytes, &error);
            return error;
        };
    };
    // Steps only ever given a section that is present.
    auto asStep = [](std::function<void()> step) { return [step] { return extractionError(step); }; };

    // Each expected text is paired with a thunk that yields the actual error. The header cases run
    // from a header alone, then a wrong magic byte, then version 2, then a one-byte body.
    struct Case {
        std::string text;
        std::function<std::string()> error;
    } cases[] = {
        {"Could not decode truncated crash log", asBytes(file({'z', 'v', 'c', 'r', 'a', 's', 'h', 1}))},
        {"Could not decode invalid crash log header", asBytes(file({'z', 'v', 'c', 'r', 'a', 's', 'H', 1, 0}))},
        {"Could not decode unsupported crash report version: 2", asBytes(file({'z', 'v', 'c', 'r', 'a', 's', 'h', 2, 0}))},
        {"Could not decode crash report with size of 1 bytes.", asBytes(file({'z', 'v', 'c', 'r', 'a', 's', 'h', 1, 0}))},
        {"Report UUID value is not a standard 16 bytes", asFile([](MinimalReport& m) {
             // The UUID field is present but holds 15 bytes, one short of 16.
             m.reportInfo.has_uuid = true;
             m.reportInfo.uuid = {15, m.shortUuid};
             m.message.report_info = &m.reportInfo;
         })},
        {"Crash report has an unknown architecture",
         asFile([](MinimalReport& m) { m.systemInfo.architecture = ZVCRASH__ARCHITECTURE__ARCHITECTURE_UNKNOWN; })},
        {"Crash report includes too many Mach Exception codes", asFile([](MinimalReport& m) {
             // 256 codes is rejected, while MachExceptionKeepsFewerThan256Codes shows 255 is kept.
             m.codes.assign(256, 0);
             m.mach.n_codes = m.codes.size();
             m.mach.codes = m.codes.data();
             m.signal.mach_exception = &m.mach;
         })},
        {"Crash report is missing thread state information", asFile([](MinimalReport& m) { m.message.n_threads = 0; })},
        {"Crash report is missing binary image information", asFile([](MinimalReport& m) { m.message.n_binary_images = 0; })},
        {"Crash report is missing System Information section", asMessage([](MinimalReport& m) { m.message.system_info = nullptr; })},
        {"Crash report is missing System Information OS version field",
         asMessage([](MinimalReport& m) { m.systemInfo.os_version = nullptr; })},
        {"Crash report is missing processor info section", asMessage([](MinimalReport& m) { m.message.machine_info = &m.machineInfo; })},
        {"Crash report is missing Application Information section",
         asMessage([](MinimalReport& m) { m.message.application_info = nullptr; })},
        {"Crash report is missing Application Information app identifier field",
         asMessage([](MinimalReport& m) { m.applicationInfo.identifier = nullptr; })},
        {"Crash report is missing Application Information app version field",
         asMessage([](MinimalReport& m) { m.applicationInfo.version = nullptr; })},
        {"Crash report is missing Signal Information section", asMessage([](MinimalReport& m) { m.message.signal = nullptr; })},
        {"Crash report is missing signal name field", asMessage([](MinimalReport& m) { m.signal.name = nullptr; })},
        {"Crash report is missing signal code field", asMessage([](MinimalReport& m) { m.signal.code = nullptr; })},
        {"Missing register name in register value", asMessage([](MinimalReport& m) {
             // reg was initialised with no name.
             m.thread.n_registers = 1;
             m.thread.registers = m.registers;
         })},
        {"Crash report is missing stack frame information", asMessage([](MinimalReport& m) {
             // One frame, and its pointer is null.
             m.thread.n_frames = 1;
             m.thread.frames = m.nullFrame;
         })},
        {"Missing image name in image record", asMessage([](MinimalReport& m) { m.image.name = nullptr; })},
        {"Crash report is missing exception name field", asMessage([](MinimalReport& m) {
             // The exception section is attached only in these two cases.
             m.exception.name = nullptr;
             m.message.exception = &m.exception;
         })},
        {"Crash report is missing exception reason field", asMessage([](MinimalReport& m) {
             m.exception.reason = nullptr;
             m.message.exception = &m.exception;
         })},
        {"Crash report is missing Machine Information section", asStep([] { extraction::extractMachineInfo(nullptr); })},
        {"Crash report is missing Process Information section", asStep([] { extraction::extractProcessInfo(nullptr); })},
        {"Crash report is missing Mach Exception Information section", asStep([] { extraction::extractMachExceptionInfo(nullptr); })},
        {"Crash report is missing symbol information", asStep([] { extraction::extractSymbolInfo(nullptr); })},
        {"Crash report is missing Exception Information section", asStep([] { extraction::extractExceptionInfo(nullptr, ~0ULL); })},
    };
    // Thunks run only here, one after another.
    for (const auto& c : cases) EXPECT_EQ(c.text, c.error()) << c.text;
}

TEST(ZVCrashReport, MinimalReportTakesItsProcessorFromTheArchitecture) {
    MinimalReport minimal;
    // With no machine info, the processor comes from the architecture alone. For X86_64 that gives
    // encoding 1, type 0x1000007 and subtype 3.
    auto report = read(withHeader(packed(minimal.message)));
    ASSERT_TRUE(report);
    EXPECT_EQ(ZVCrashReportProcessorInfo(1, 0x1000007, 3), report->systemInfo().processorInfo());
    EXPECT_FALSE(report->systemInfo().timestamp());
    EXPECT_FALSE(report->hasMachineInfo());
    EXPECT_FALSE(report->hasProcessInfo());
    EXPECT_FALSE(report->hasExceptionInfo());
    EXPECT_FALSE(report->uuidRef());
    EXPECT_FALSE(report->customData());
    // A report that lists every thread, as every older one does, leaves none out.
    EXPECT_EQ(0u, report->threadsLeftOut());
    // The image has no UUID and no code type of its own.
    EXPECT_FALSE(report->images()[0].hasImageUUID());
    EXPECT_FALSE(report->images()[0].codeType());

    // Each architecture with the type and subtype the reader derives; the encoding is 1 in every
    // row.
    struct Row {
        Zvcrash__Architecture architecture;
        uint64_t type;
        uint64_t subtype;
    } rows[] = {
        {ZVCRASH__ARCHITECTURE__X86_32, 7, 3}, {ZVCRASH__ARCHITECTURE__ARMV6, 12, 6},        {ZVCRASH__ARCHITECTURE__PPC, 18, 0},
        {ZVCRASH__ARCHITECTURE__ARMV7, 12, 9}, {ZVCRASH__ARCHITECTURE__PPC64, 0x1000012, 0},
    };
    for (const auto& row : rows) {
        // Reuses the same minimal message, with only the architecture changed between reads.
        minimal.systemInfo.architecture = row.architecture;
        auto r = read(withHeader(packed(minimal.message)));
        ASSERT_TRUE(r);
        EXPECT_EQ(ZVCrashReportProcessorInfo(1, row.type, row.subtype), r->systemInfo().processorInfo()) << row.architecture;
    }
}

TEST(ZVCrashReport, MachExceptionKeepsFewerThan256Codes) {
    MinimalReport minimal;
    // 255 codes, one under the count the reader rejects, are all kept.
    minimal.codes.assign(255, 7);
    minimal.mach.type = 1;
    minimal.mach.n_codes = minimal.codes.size();
    minimal.mach.codes = minimal.codes.data();
    minimal.signal.mach_exception = &minimal.mach;
    auto report = read(withHeader(packed(minimal.message)));
    ASSERT_TRUE(report);
    ASSERT_TRUE(report->machExceptionInfo());
    EXPECT_EQ(255u, report->machExceptionInfo()->codes().size());
}

TEST(ZVCrashReport, ARM64EProgramCountersLoseTheirAuthenticationBits) {
    // Processor type 0x100000C comes from machine info. With subtype 2, the reader clears the high
    // bits of each program counter, so 0xA5B4000123456789 becomes 0x123456789. With subtype 0 it
    // keeps the full value.
    for (uint64_t subtype : {2u, 0u}) {
        MinimalReport minimal;
        Zvcrash__CrashReport__Processor processor;
        zvcrash__crash_report__processor__init(&processor);
        processor.type = 0x100000C;
        processor.subtype = subtype;
        minimal.machineInfo.processor = &processor;
        minimal.message.machine_info = &minimal.machineInfo;
        Zvcrash__CrashReport__Thread__StackFrame frame;
        zvcrash__crash_report__thread__stack_frame__init(&frame);
        frame.pc = 0xA5B4000123456789;
        // The thread and the exception share one frame list, so both paths through the reader are
        // checked.
        Zvcrash__CrashReport__Thread__StackFrame* frames[1] = {&frame};
        minimal.thread.n_frames = 1;
        minimal.thread.frames = frames;
        minimal.exception.n_frames = 1;
        minimal.exception.frames = frames;
        minimal.message.exception = &minimal.exception;
        auto report = read(withHeader(packed(minimal.message)));
        ASSERT_TRUE(report);
        uint64_t expected = subtype == 2 ? 0x123456789 : 0xA5B4000123456789;
        EXPECT_EQ(expected, report->threads()[0].stackFrames()[0].instructionPointer()) << subtype;
        EXPECT_EQ(expected, (*report->exceptionInfo()->stackFrames())[0].instructionPointer()) << subtype;
    }
}

TEST(ZVCrashReport, ThreadsAndTheExceptionKeepNoMoreFramesThanTheWriterWrites) {
    MinimalReport minimal;
    // Writes 100 frames more than the reader's limit into the thread and the exception.
    std::vector<Zvcrash__CrashReport__Thread__StackFrame> frame(ZVCrashReport::maxStackFrames + 100);
    std::vector<Zvcrash__CrashReport__Thread__StackFrame*> frames;
    for (size_t i = 0; i < frame.size(); ++i) {
        zvcrash__crash_report__thread__stack_frame__init(&frame[i]);
        frame[i].pc = 0x1000 + i;
        frames.push_back(&frame[i]);
    }
    minimal.thread.n_frames = frames.size();
    minimal.thread.frames = frames.data();
    minimal.exception.n_frames = frames.size();
    minimal.exception.frames = frames.data();
    minimal.message.exception = &minimal.exception;
    auto report = read(withHeader(packed(minimal.message)));
    ASSERT_TRUE(report);
    const auto& threadFrames = report->threads()[0].stackFrames();
    // The reader keeps the first 512 frames in order, so the last one kept has pc 0x1000 + 511.
    ASSERT_EQ(512u, threadFrames.size());
    EXPECT_EQ(0x1000u + 511, threadFrames.back().instructionPointer());
    ASSERT_EQ(512u, report->exceptionInfo()->stackFrames()->size());
}

TEST(ZVCrashReport, EnumerationNumbersTheSchemaDoesNotNameAreReadAsNumbers) {
    MinimalReport minimal;
    // As a file may hold them: numbers outside the enumerations.
    const uint32_t strangeArchitecture = 0xB0000000, strangeSystem = 77, strangeEncoding = 9;
    // memcpy stores a number outside the enumeration into the enum field, as a file may. An
    // unknown architecture is an error.
    std::memcpy(&minimal.systemInfo.architecture, &strangeArchitecture, sizeof strangeArchitecture);
    std::string error;
    EXPECT_FALSE(read(withHeader(packed(minimal.message)), &error));
    EXPECT_EQ("Crash report has an unknown architecture", error);

    minimal.systemInfo.architecture = ZVCRASH__ARCHITECTURE__X86_64;
    minimal.systemInfo.has_operating_system = true;
    // Operating system and encoding numbers outside the enumerations are read as plain numbers
    // rather than rejected.
    std::memcpy(&minimal.systemInfo.operating_system, &strangeSystem, sizeof strangeSystem);
    Zvcrash__CrashReport__Processor processor;
    zvcrash__crash_report__processor__init(&processor);
    processor.has_encoding = true;
    std::memcpy(&processor.encoding, &strangeEncoding, sizeof strangeEncoding);
    minimal.machineInfo.processor = &processor;
    minimal.message.machine_info = &minimal.machineInfo;
    auto report = read(withHeader(packed(minimal.message)));
    ASSERT_TRUE(report);
    EXPECT_EQ(77u, report->systemInfo().operatingSystem());
    EXPECT_EQ(9u, report->machineInfo()->processorInfo().typeEncoding());
}

TEST(ZVCrashReport, TimestampsTheClockCannotHoldAreNoDate) {
    MinimalReport minimal;
    // INT64_MIN seconds and a start time of UINT64_MAX both give no date.
    minimal.systemInfo.timestamp = INT64_MIN;
    Zvcrash__CrashReport__ProcessInfo process;
    zvcrash__crash_report__process_info__init(&process);
    process.has_start_time = true;
    process.start_time = UINT64_MAX;
    minimal.message.process_info = &process;
    auto report = read(withHeader(packed(minimal.message)));
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->systemInfo().timestamp());
    EXPECT_FALSE(report->processInfo()->processStartTime());
    // Process name was never set, so it reads as absent.
    EXPECT_FALSE(report->processInfo()->processName());

    // -1 is within range and kept as a date of -1 seconds.
    minimal.systemInfo.timestamp = -1;
    report = read(withHeader(packed(minimal.message)));
    ASSERT_TRUE(report);
    EXPECT_EQ(ZVCrashReportDate(std::chrono::seconds(-1)), report->systemInfo().timestamp());
}

TEST(ZVCrashReport, EmptyImageIdentifierIsNone) {
    MinimalReport minimal;
    minimal.image.has_uuid = true;
    // has_uuid with zero bytes reads as no image UUID.
    minimal.image.uuid = {0, nullptr};
    auto report = read(withHeader(packed(minimal.message)));
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->images()[0].hasImageUUID());
}

TEST(ZVCrashReport, ImageForAddressTakesTheFirstImageHoldingIt) {
    auto image = [](uint64_t base, uint64_t size, const char* name) {
        return ZVCrashReportBinaryImageInfo(std::nullopt, base, size, name, std::nullopt);
    };
    // Image b starts inside image a, so 0x1800 to 0x1FFF lies in both. The last image runs up to
    // the top of the address space, where base + size is 2^64.
    ZVCrashReport report(ZVCrashReportSystemInfo(ZVCRASH_OS_LINUX, "6.1", ZVCRASH_ARCH_X86_64, std::nullopt), std::nullopt,
                         ZVCrashReportApplicationInfo("id", "1", std::nullopt), std::nullopt, ZVCrashReportSignalInfo("SIGSEGV", "#0", 0),
                         std::nullopt, {}, {image(0x1000, 0x1000, "a"), image(0x1800, 0x1000, "b"), image(UINT64_MAX - 0xF, 0x10, "top")},
                         std::nullopt, std::nullopt, std::nullopt);
    // Ranges include the base and exclude base + size: 0xFFF is below a, and 0x2800 = 0x1800 +
    // 0x1000 is just past b.
    EXPECT_EQ(nullptr, report.imageForAddress(0xFFF));
    EXPECT_EQ("a", report.imageForAddress(0x1000)->imageName());
    // 0x1FFF is in both a and b, and the first image listed, a, is chosen.
    EXPECT_EQ("a", report.imageForAddress(0x1FFF)->imageName());
    EXPECT_EQ("b", report.imageForAddress(0x2000)->imageName());
    EXPECT_EQ(nullptr, report.imageForAddress(0x2800));
    // The highest address still maps to the image that ends exactly at 2^64.
    EXPECT_EQ("top", report.imageForAddress(UINT64_MAX)->imageName());
}

TEST(ZVCrashReport, FixtureFileIsTheEncodersOutput) {
    std::ifstream in(VELMO_CRASH_FIXTURES "/fixture.zvcrash", std::ios::binary);
    Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stored fixture must equal the encoder's output byte for byte. After a deliberate
    // encoding change, it is rewritten by DISABLED_RegenerateFixtures in the text formatter tests.
    EXPECT_EQ(testing::encodeCrashReport(testing::fixtureCrashReport()), stored);
    auto report = read(stored);
    ASSERT_TRUE(report);
    EXPECT_EQ(testing::fixtureCrashReport(), *report);
}

}  // namespace
}  // namespace zvcrash
