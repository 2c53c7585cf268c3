/*
 * Wraps one loaded image, ELF or Mach-O, behind a single set of queries chosen by a format tag.
 * Init reads the first four bytes of the header through the task, picks the format by the ELF
 * magic and hands the rest to that format's reader. It then copies the reader's start address and
 * extent into base and size. Every later query switches on the tag and forwards to the ELF or
 * Mach-O record in the union, so only the member the tag names is read. The in-place init accepts
 * ELF only.
 */
#include "crashreporter/async/images/zvcrash_async_image.h"

#include <cstddef>

// A failed four-byte read becomes ZVCRASH_ERR_INTERNAL rather than the read's own code; the format
// readers' codes pass through unchanged.
zvcrash_error_t zvcrash_async_image_init(zvcrash_async_image* image, zvcrash_async_task_t task, const char* path, uint64_t header_address) {
    uint8_t magic[4];
    zvcrash_error_t error = zvcrash_async_task_memcpy(task, header_address, 0, magic, sizeof(magic));
    if (error != ZVCRASH_OK) return ZVCRASH_ERR_INTERNAL;
    image->list_node = nullptr;
    image->unloaded = false;
    // base and size are zeroed before the format reader runs, so an image whose reader fails has
    // an empty extent that contains no address.
    image->base = 0;
    image->size = 0;
    if (magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F') {
        image->format = ZVCRASH_ASYNC_IMAGE_FORMAT_ELF;
        error = zvcrash_async_elf_init(&image->elf, task, path, header_address);
        if (error != ZVCRASH_OK) return error;
        image->base = image->elf.header_addr;
        image->size = image->elf.size;
        return ZVCRASH_OK;
    }
    // Anything without the ELF magic goes to the Mach-O reader, which alone decides whether the
    // bytes are a valid image.
    image->format = ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO;
    error = zvcrash_async_macho_init(&image->macho, task, path, header_address);
    if (error != ZVCRASH_OK) return error;
    image->base = image->macho.header_addr;
    // On Mach-O the extent is the text size counted from the header address, so it spans code
    // only.
    image->size = image->macho.text_size;
    return ZVCRASH_OK;
}

zvcrash_error_t zvcrash_async_image_init_in_place(zvcrash_async_image* image, zvcrash_async_task_t task, const char* path,
                                                  uint64_t header_address) {
    uint8_t magic[4];
    if (zvcrash_async_task_memcpy(task, header_address, 0, magic, sizeof(magic)) != ZVCRASH_OK) return ZVCRASH_ERR_INTERNAL;
    // Unlike init, no other format is tried: a non-ELF header is rejected with ZVCRASH_ERR_INVAL
    // before any field of the image is written.
    if (magic[0] != 0x7f || magic[1] != 'E' || magic[2] != 'L' || magic[3] != 'F') return ZVCRASH_ERR_INVAL;
    image->list_node = nullptr;
    image->unloaded = false;
    image->format = ZVCRASH_ASYNC_IMAGE_FORMAT_ELF;
    const zvcrash_error_t error = zvcrash_async_elf_init_in_place(&image->elf, task, path, header_address);
    if (error != ZVCRASH_OK) return error;
    // base and size are written only after the ELF reader succeeds.
    image->base = image->elf.header_addr;
    image->size = image->elf.size;
    return ZVCRASH_OK;
}

void zvcrash_async_image_free(zvcrash_async_image* image) {
    // A tag that names neither format frees nothing.
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO:
            zvcrash_async_macho_free(&image->macho);
            break;
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            zvcrash_async_elf_free(&image->elf);
            break;
    }
}

bool zvcrash_async_image_contains_address(const zvcrash_async_image* image, uint64_t address) {
    // Subtracting instead of comparing with base + size keeps the test right even when base + size
    // would wrap past 2^64. The first test ensures the subtraction cannot underflow. With base
    // 0x1000 and size 0x200, address 0x11ff gives 0x1ff and is inside, while 0x1200 gives 0x200
    // and is not.
    return address >= image->base && address - image->base < image->size;
}

bool zvcrash_async_image_contains_code(const zvcrash_async_image* image, uint64_t address) {
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO:
            return zvcrash_async_macho_contains_address(&image->macho, address);
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            return zvcrash_async_elf_contains_code(&image->elf, address);
    }
    // Reached only for a tag outside the enumeration.
    return false;
}

zvcrash_error_t zvcrash_async_image_map_section(const zvcrash_async_image* image, zvcrash_async_image_section section,
                                                zvcrash_async_mobject* mobj) {
    // Each format answers only for the tables it has. Mach-O has no eh_frame_hdr, and ELF offers
    // no compact unwind or debug_frame here, so those requests give ZVCRASH_ERR_NOTFOUND rather
    // than an error.
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO:
            switch (section) {
                case ZVCRASH_ASYNC_IMAGE_SECTION_UNWIND_INFO:
                    return zvcrash_async_macho_map_section(&image->macho, "__TEXT", "__unwind_info", mobj);
                case ZVCRASH_ASYNC_IMAGE_SECTION_EH_FRAME:
                    return zvcrash_async_macho_map_section(&image->macho, "__TEXT", "__eh_frame", mobj);
                case ZVCRASH_ASYNC_IMAGE_SECTION_DEBUG_FRAME:
                    return zvcrash_async_macho_map_section(&image->macho, "__DWARF", "__debug_frame", mobj);
                case ZVCRASH_ASYNC_IMAGE_SECTION_EH_FRAME_HDR:
                    return ZVCRASH_ERR_NOTFOUND;
            }
            // Reached for a section value outside the enumeration.
            return ZVCRASH_ERR_NOTFOUND;
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            switch (section) {
                case ZVCRASH_ASYNC_IMAGE_SECTION_EH_FRAME:
                    return zvcrash_async_elf_map_eh_frame(&image->elf, mobj);
                case ZVCRASH_ASYNC_IMAGE_SECTION_EH_FRAME_HDR:
                    return zvcrash_async_elf_map_eh_frame_hdr(&image->elf, mobj);
                case ZVCRASH_ASYNC_IMAGE_SECTION_UNWIND_INFO:
                case ZVCRASH_ASYNC_IMAGE_SECTION_DEBUG_FRAME:
                    return ZVCRASH_ERR_NOTFOUND;
            }
            return ZVCRASH_ERR_NOTFOUND;
    }
    return ZVCRASH_ERR_NOTFOUND;
}

zvcrash_error_t zvcrash_async_image_find_symbol_by_pc(const zvcrash_async_image* image, uint64_t pc,
                                                      zvcrash_async_image_found_symbol_cb callback, void* context) {
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO:
            return zvcrash_async_macho_find_symbol_by_pc(&image->macho, pc, callback, context);
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            return zvcrash_async_elf_find_symbol_by_pc(&image->elf, pc, callback, context);
    }
    return ZVCRASH_ERR_NOTFOUND;
}

zvcrash_error_t zvcrash_async_image_uuid(const zvcrash_async_image* image, uint8_t uuid[16]) {
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO: {
            const void* command = zvcrash_async_macho_find_command(&image->macho, ZVCRASH_MACHO_LC_UUID);
            if (command == nullptr) return ZVCRASH_ERR_NOTFOUND;
            // The found command points into the mapped load commands. Checking that a whole uuid
            // command fits inside that mapping keeps the 16-byte copy below within it.
            if (!zvcrash_async_mobject_verify_local_pointer(&image->macho.load_cmds, reinterpret_cast<uintptr_t>(command), 0,
                                                            sizeof(zvcrash_async_macho_uuid_command))) {
                return ZVCRASH_ERR_INVAL;
            }
            // Load commands need not be aligned in a damaged image: copy bytes.
            zvcrash_async_memcpy(uuid, static_cast<const uint8_t*>(command) + offsetof(zvcrash_async_macho_uuid_command, uuid), 16);
            return ZVCRASH_OK;
        }
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            return zvcrash_async_elf_uuid(&image->elf, uuid);
    }
    return ZVCRASH_ERR_NOTFOUND;
}

uint32_t zvcrash_async_image_cpu_type(const zvcrash_async_image* image) {
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO:
            return zvcrash_async_macho_swap32_field_a(&image->macho);
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            return zvcrash_async_elf_cpu_type(&image->elf);
    }
    return 0;
}

uint32_t zvcrash_async_image_cpu_subtype(const zvcrash_async_image* image) {
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO:
            return zvcrash_async_macho_swap32_field_b(&image->macho);
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            return zvcrash_async_elf_cpu_subtype(&image->elf);
    }
    return 0;
}

const char* zvcrash_async_image_path(const zvcrash_async_image* image) {
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO:
            return image->macho.name;
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            return image->elf.path;
    }
    return nullptr;
}

uint64_t zvcrash_async_image_base(const zvcrash_async_image* image) {
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO:
            // Reads the format record rather than the cached base field, which init filled from
            // the same value.
            return image->macho.header_addr;
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            return image->elf.header_addr;
    }
    return 0;
}

uint64_t zvcrash_async_image_size(const zvcrash_async_image* image) {
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO:
            // Reads the format record rather than the cached size field; for Mach-O this is the
            // text size, matching what init cached.
            return image->macho.text_size;
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            return image->elf.size;
    }
    return 0;
}

zvcrash_async_task_t zvcrash_async_image_task(const zvcrash_async_image* image) {
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO:
            return image->macho.task;
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            return image->elf.task;
    }
    // A null task is returned only for a tag outside the enumeration.
    return nullptr;
}

bool zvcrash_async_image_is_64bit(const zvcrash_async_image* image) {
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO:
            return image->macho.m64;
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            // For ELF the answer is the reporter's own pointer width, not a field read from the
            // image, so an ELF image is taken to match the width of the process reading it.
            return sizeof(void*) == 8;
    }
    return false;
}

const zvcrash_async_byteorder* zvcrash_async_image_byteorder(const zvcrash_async_image* image) {
    switch (image->format) {
        case ZVCRASH_ASYNC_IMAGE_FORMAT_MACHO:
            return image->macho.byteorder;
        case ZVCRASH_ASYNC_IMAGE_FORMAT_ELF:
            // ELF images are read in host byte order; the fallback below gives the same order for
            // an unknown tag.
            return zvcrash_async_byteorder_direct();
    }
    return zvcrash_async_byteorder_direct();
}
