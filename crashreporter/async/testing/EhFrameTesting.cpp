/*
 * Writes DWARF call frame sections byte by byte and finds the live .eh_frame sections of this
 * process. DwarfBytes gathers little-endian fixed-width and LEB128 values. EhFrameBuilder wraps
 * each CIE or FDE body in a 32- or 64-bit length header and records each CIE's offset, pointer
 * encoding and augmentation flag. A later addFde uses that record to encode its CIE pointer and PC
 * start. MappedBytes places bytes in a SimulatedTask and opens a memory object over them, and
 * liveEhFrames decodes each loaded image's PT_GNU_EH_FRAME header to locate and measure its
 * .eh_frame.
 */
#include "crashreporter/async/testing/EhFrameTesting.h"

#include <elf.h>
#include <link.h>

#include <cstring>
#include <stdexcept>

namespace zvcrash::testing {

// The bytes are mapped before the memory object is opened over them. If init fails the constructor
// throws, and the destructor then never runs for the unopened object.
MappedBytes::MappedBytes(SimulatedTask& task, uint64_t address, const std::vector<uint8_t>& bytes) {
    task.map(address, bytes);
    if (zvcrash_async_mobject_init(&mobj_, task.task(), address, bytes.size(), true) != ZVCRASH_OK)
        throw std::runtime_error("MappedBytes: the bytes cannot be mapped");
}

// Copying is deleted, so each memory object is freed exactly once.
MappedBytes::~MappedBytes() { zvcrash_async_mobject_free(&mobj_); }

DwarfBytes& DwarfBytes::u8(uint8_t value) {
    data_.push_back(value);
    return *this;
}

DwarfBytes& DwarfBytes::u16(uint16_t value) {
    // Bytes are taken from the least significant upward, giving little-endian output on any host:
    // u16(0x1234) writes 34 12.
    for (int i = 0; i < 2; ++i) data_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

DwarfBytes& DwarfBytes::u32(uint32_t value) {
    for (int i = 0; i < 4; ++i) data_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

DwarfBytes& DwarfBytes::u64(uint64_t value) {
    for (int i = 0; i < 8; ++i) data_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

// Unsigned LEB128 puts seven bits per byte, low group first, with the high bit set on all but the
// last byte; zero still writes one byte, and 300 gives 0xac 0x02.
DwarfBytes& DwarfBytes::uleb(uint64_t value) {
    do {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        data_.push_back(byte);
    } while (value != 0);
    return *this;
}

// Signed LEB128 stops once the remaining value is all copies of bit 6 of the last byte. -8 gives
// 0x78, while 64 needs 0xc0 0x00 because 0x40 alone would read as negative.
DwarfBytes& DwarfBytes::sleb(int64_t value) {
    while (true) {
        uint8_t byte = value & 0x7f;
        value >>= 7;
        const bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
        if (!done) byte |= 0x80;
        data_.push_back(byte);
        if (done) break;
    }
    return *this;
}

DwarfBytes& DwarfBytes::str(const std::string& text) {
    data_.insert(data_.end(), text.begin(), text.end());
    data_.push_back(0);
    return *this;
}

DwarfBytes& DwarfBytes::append(const std::vector<uint8_t>& bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    return *this;
}

EhFrameBuilder::EhFrameBuilder(uint64_t address, bool debugFrame, unsigned pointerSize)
    : address_(address),
      debugFrame_(debugFrame),
      pointerSize_(pointerSize) {}

// The length counts only the content. 64-bit DWARF writes the escape 0xffffffff and then an 8-byte
// length.
void EhFrameBuilder::writeEntry(bool dwarf64, const std::vector<uint8_t>& content) {
    DwarfBytes header;
    if (dwarf64)
        header.u32(0xffffffffu).u64(content.size());
    else
        header.u32(static_cast<uint32_t>(content.size()));
    bytes_.insert(bytes_.end(), header.bytes().begin(), header.bytes().end());
    bytes_.insert(bytes_.end(), content.begin(), content.end());
}

uint64_t EhFrameBuilder::addCie(const CieSpec& spec) {
    const uint64_t offset = bytes_.size();
    DwarfBytes content;
    // The CIE id sets CIEs apart from FDEs: all ones in .debug_frame and 0 in .eh_frame, truncated
    // to 32 bits in the 32-bit form.
    const uint64_t id = debugFrame_ ? ~static_cast<uint64_t>(0) : 0;
    if (spec.dwarf64)
        content.u64(id);
    else
        content.u32(static_cast<uint32_t>(id));
    content.u8(spec.version).str(spec.augmentation);
    // Only version 4 puts address and segment sizes between the augmentation string and the
    // alignment factors.
    if (spec.version == 4) content.u8(spec.addressSize).u8(spec.segmentSize);
    content.uleb(spec.codeAlignment).sleb(spec.dataAlignment).uleb(spec.returnAddressRegister);
    // spec.pointerEncoding is kept apart from the bytes of augmentationData, and nothing keeps the
    // two in step, so a test can make them disagree.
    const bool augmented = !spec.augmentation.empty() && spec.augmentation[0] == 'z';
    if (augmented) content.uleb(spec.augmentationData.size()).append(spec.augmentationData);
    content.append(spec.instructions);
    writeEntry(spec.dwarf64, content.bytes());
    // Records each CIE so addFde can look up its pointer encoding and augmentation flag by offset.
    cies_.push_back({offset, spec.pointerEncoding, augmented});
    return offset;
}

uint64_t EhFrameBuilder::addFde(uint64_t cieOffset, const FdeSpec& spec) {
    const CieRecord* cie = nullptr;
    // Each CIE's offset is the section size when it was added, and every entry adds at least 4
    // bytes, so at most one record matches.
    for (const auto& record : cies_)
        if (record.offset == cieOffset) cie = &record;
    if (cie == nullptr) throw std::invalid_argument("addFde: no CIE at that offset");

    const uint64_t offset = bytes_.size();
    const uint64_t headerSize = spec.dwarf64 ? 12 : 4;
    // The CIE pointer sits at pointerField. In .eh_frame, an FDE at 0x20 after a CIE at 0 stores
    // 0x24 - 0 = 0x24.
    const uint64_t pointerField = offset + headerSize;
    DwarfBytes content;
    // .debug_frame names the CIE by its offset; .eh_frame by the distance back from this field.
    const uint64_t pointer = debugFrame_ ? cieOffset : pointerField - cieOffset;
    if (spec.dwarf64)
        content.u64(pointer);
    else
        content.u32(static_cast<uint32_t>(pointer));

    const uint8_t encoding = cie->pointerEncoding;
    // The task address of the PC-start field, used as the base when the high nibble is 0x10
    // (PC-relative). With the section at 0x1000 and a 32-bit FDE at offset 0x18, the field is at
    // 0x1020, so pcStart 0x2000 is stored as 0xfe0.
    const uint64_t startField = address_ + pointerField + content.size();
    // Only PC-relative application is applied; any other high-nibble bits leave pcStart as given.
    const uint64_t start = (encoding & 0x70) == 0x10 ? spec.pcStart - startField : spec.pcStart;
    // The low nibble sets the format: 0 is the builder's pointer size, 2/3/4 and 0x0a/0x0b/0x0c
    // are 2, 4 and 8 bytes, 1 is ULEB128 and 9 is SLEB128. Any other value throws before
    // writeEntry, so bytes_ is left unchanged.
    auto writeValue = [&](uint8_t format, uint64_t value) {
        switch (format) {
            case 0x00:
                if (pointerSize_ == 8)
                    content.u64(value);
                else
                    content.u32(static_cast<uint32_t>(value));
                break;
            case 0x02:
            case 0x0a:
                content.u16(static_cast<uint16_t>(value));
                break;
            case 0x03:
            case 0x0b:
                content.u32(static_cast<uint32_t>(value));
                break;
            case 0x04:
            case 0x0c:
                content.u64(value);
                break;
            case 0x01:
                content.uleb(value);
                break;
            case 0x09:
                content.sleb(static_cast<int64_t>(value));
                break;
            default:
                throw std::invalid_argument("addFde: encoding the builder cannot write");
        }
    };
    writeValue(encoding & 0x0f, start);
    // The range uses the same format as the start but never the PC-relative adjustment.
    writeValue(encoding & 0x0f, spec.pcRange);
    // Augmentation data follows only when the CIE was 'z'-augmented, whether or not this spec
    // holds any bytes.
    if (cie->augmented) content.uleb(spec.augmentationData.size()).append(spec.augmentationData);
    content.append(spec.instructions);
    writeEntry(spec.dwarf64, content.bytes());
    return offset;
}

// Raw bytes create no CIE record, so addFde cannot name a CIE written this way.
void EhFrameBuilder::addRaw(const std::vector<uint8_t>& bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }

void EhFrameBuilder::addTerminator() { addRaw({0, 0, 0, 0}); }

namespace {

// The entries from start to the zero terminator, or to limit.
uint64_t ehFrameLength(uint64_t start, uint64_t limit) {
    // Reads length fields straight from this process's memory. A zero length ends the walk and is
    // counted, while an entry that would run past limit stops it uncounted. Entries with lengths
    // 0x14 and 0x1c followed by a terminator give 0x18 + 0x20 + 4 = 0x3c.
    uint64_t position = start;
    while (position + 4 <= limit) {
        uint32_t length;
        std::memcpy(&length, reinterpret_cast<const void*>(position), 4);
        if (length == 0) return position + 4 - start;
        uint64_t size = 4 + static_cast<uint64_t>(length);
        // The 64-bit escape: the real length is the next 8 bytes, and the header is 12 bytes.
        if (length == 0xffffffffu) {
            uint64_t length64;
            std::memcpy(&length64, reinterpret_cast<const void*>(position + 4), 8);
            size = 12 + length64;
        }
        if (position + size > limit) break;
        position += size;
    }
    return position - start;
}

// A dl_iterate_phdr callback that always returns 0, so an image without usable data is skipped
// without ending the walk. If an image has several PT_GNU_EH_FRAME headers, the last one is used.
int collect(dl_phdr_info* info, size_t, void* data) {
    auto* frames = static_cast<std::vector<LiveEhFrame>*>(data);
    const ElfW(Phdr)* hdr = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i)
        if (info->dlpi_phdr[i].p_type == PT_GNU_EH_FRAME) hdr = &info->dlpi_phdr[i];
    if (hdr == nullptr) return 0;

    LiveEhFrame frame;
    // An empty name stands for the main program, so its path is given as /proc/self/exe.
    frame.path = info->dlpi_name != nullptr && info->dlpi_name[0] != 0 ? info->dlpi_name : "/proc/self/exe";
    frame.ehFrameHdr = info->dlpi_addr + hdr->p_vaddr;
    frame.ehFrameHdrLength = hdr->p_memsz;
    const auto* bytes = reinterpret_cast<const uint8_t*>(frame.ehFrameHdr);
    // Only version 1 of the header is decoded.
    if (bytes[0] != 1) return 0;
    // The section's address, as the header encodes it (PC-relative or absolute, 4 or 8 bytes).
    const uint8_t encoding = bytes[1];
    // The section pointer follows the four header bytes (version and three encodings), and
    // PC-relative values count from this field.
    const uint64_t field = frame.ehFrameHdr + 4;
    uint64_t datum;
    // The signed 4-byte form is sign-extended so that a negative distance wraps correctly in the
    // 64-bit add; any format other than 0x0b or 0x03 is read as 8 bytes.
    if ((encoding & 0x0f) == 0x0b) {
        int32_t value;
        std::memcpy(&value, bytes + 4, 4);
        datum = static_cast<uint64_t>(static_cast<int64_t>(value));
    } else if ((encoding & 0x0f) == 0x03) {
        uint32_t value;
        std::memcpy(&value, bytes + 4, 4);
        datum = value;
    } else {
        std::memcpy(&datum, bytes + 4, 8);
    }
    frame.ehFrame = (encoding & 0x70) == 0x10 ? field + datum : datum;

    // The section ends at its terminator, inside the segment that holds it.
    uint64_t limit = frame.ehFrame;
    // The end of the file-backed part bounds the walk, so zero-filled memory past p_filesz is not
    // read. If no PT_LOAD holds the section, the limit stays at its start and the length is 0.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const uint64_t begin = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && begin <= frame.ehFrame && frame.ehFrame < begin + segment.p_memsz)
            limit = begin + segment.p_filesz;
    }
    frame.ehFrameLength = ehFrameLength(frame.ehFrame, limit);
    frames->push_back(frame);
    return 0;
}

}  // namespace

std::vector<LiveEhFrame> liveEhFrames() {
    std::vector<LiveEhFrame> frames;
    dl_iterate_phdr(collect, &frames);
    return frames;
}

// Returns the first image in dl_iterate_phdr order whose path contains the text; an empty pathPart
// matches that first image.
LiveEhFrame liveEhFrameOf(const std::string& pathPart) {
    for (const auto& frame : liveEhFrames())
        if (frame.path.find(pathPart) != std::string::npos) return frame;
    return {};
}

// First finds the image whose PT_LOAD holds the address (returning 1 stops dl_iterate_phdr), then
// looks that path up among the images that have eh_frame data. The capture-less lambda converts to
// the function pointer dl_iterate_phdr needs, and state travels through the data pointer.
LiveEhFrame liveEhFrameAt(uint64_t address) {
    struct Search {
        uint64_t address;
        std::string path;
    } search{address, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* search = static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& segment = info->dlpi_phdr[i];
                const uint64_t begin = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && begin <= search->address && search->address < begin + segment.p_memsz) {
                    search->path = info->dlpi_name != nullptr && info->dlpi_name[0] != 0 ? info->dlpi_name : "/proc/self/exe";
                    return 1;
                }
            }
            return 0;
        },
        &search);
    // An empty path means the address lies in no loaded segment.
    if (search.path.empty()) return {};
    for (const auto& frame : liveEhFrames())
        if (frame.path == search.path) return frame;
    return {};
}

}  // namespace zvcrash::testing
