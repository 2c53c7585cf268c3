// Descriptors for the crash path when the process has none left.
//
// A descriptor leak is a common prelude to a crash: when the table is full, every open the crash
// path makes (the report file, the /proc files it reads) fails. Enable keeps a few descriptors in
// reserve (pipes, close-on-exec); the thread that writes the crash report gives one back each time
// an open fails for want of a descriptor, and tries again. A reserved descriptor is closed only
// while it is still ours: a host may close any descriptor and reuse its number, so each is known
// by the pipe it holds (fstat), and a number that now holds anything else is never touched.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "crashreporter/async/memory/zvcrash_async.h"

// Descriptors kept in reserve: three pipes, which only hold their numbers. At the crash the report
// file, the thread listing's folder and one thread's status file are open at once, and in a
// sandbox the pipe that memory is read through besides (zvcrash_async_task_self).
constexpr int ZVCRASH_RESERVED_DESCRIPTORS = 6;

// Makes the reserve whole again (only what was given back or taken by the host is made anew);
// ZVCRASH_ERR_OUTPUT when not every descriptor could be had. Creates no file. Not safe at crash
// time: locks (it runs at enable).
zvcrash_error_t zvcrash_async_descriptors_reserve();

// How many reserved descriptors are still ours. Safe at crash time.
int zvcrash_async_descriptors_reserved();

// openat(AT_FDCWD, path, flags | O_CLOEXEC, mode) as a raw system call. When it fails for want of
// a descriptor (EMFILE, ENFILE) on the thread that writes the crash report, gives back reserved
// descriptors one by one until it succeeds. -1 with errno when it cannot. Safe at crash time.
int zvcrash_async_open(const char* path, int flags, mode_t mode);

// A pipe whose ends do not block, close-on-exec, as open above gets its descriptors. Safe at
// crash time.
bool zvcrash_async_pipe(int fds[2]);

// The device and inode of the pipe fd holds; false for a closed number or anything but a pipe.
// A descriptor of ours is known by them: a host may close any number and open something else
// under it. Safe at crash time.
bool zvcrash_async_pipe_identity(int fd, uint64_t* dev, uint64_t* ino);

// Closes a descriptor with a raw system call. Safe at crash time.
void zvcrash_async_close(int fd);

// Reads the file at path line by line through a small window, calling line(text, context) with
// the start of each line (at most 127 bytes, NUL-terminated, without the newline) until it returns
// false or the file ends. False when the file cannot be opened or gives nothing. Nothing
// allocated. Safe at crash time.
bool zvcrash_async_read_lines(const char* path, bool (*line)(const char* text, void* context), void* context);

// Reads the file at path from its start into buffer until it ends or size bytes are in, taking
// up again a read a signal cut short: how many bytes that is, 0 when it cannot be opened or gives
// nothing. For the small files of /proc. Nothing allocated. Safe at crash time.
size_t zvcrash_async_read_file(const char* path, char* buffer, size_t size);
