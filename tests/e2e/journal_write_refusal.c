// Preloaded into the service (LD_PRELOAD) by the tests of a journal disk that
// refuses a write for room. SQLite's unix VFS, a shared library here, writes
// with pwrite64 through the PLT, so its calls come here first.
//
// KELTO_TALIQ_REFUSE_WRITE_TRIGGER names a file: while it is there, the disk
// is full for the journal: every write to its log ("MessageJournal.db-wal",
// where every commit writes first) or to its file (a checkpoint's) fails with
// ENOSPC, whichever thread makes it, until the journal gives up its reserve:
// the removal of "MessageJournal.reserve" removes the file too, and the room
// the reserve held takes the writes after it. The first path refused is left
// in "<trigger>.refused".
// KELTO_TALIQ_REFUSE_ALLOCATION_WHILE names a file: while it is there, every
// posix_fallocate of the journal's reserve fails with ENOSPC, as on a disk
// without room, so a shortage lasts until the test removes it.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*PwriteFunction)(int, const void*, size_t, off_t);
typedef int (*FallocateFunction)(int, off_t, off_t);

// The path `fd` was opened at, in `path`, when it ends in `end`.
static int PathEndsIn(int fd, const char* end, char* path, size_t size) {
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, path, size - 1);
    const size_t end_length = strlen(end);
    if (length <= 0 || (size_t)length < end_length) {
        return 0;
    }
    path[length] = '\0';
    return memcmp(path + length - end_length, end, end_length) == 0;
}

// True for a write of the journal's log or file while the trigger is there.
static int RefuseThisWrite(int fd) {
    const char* trigger = getenv("KELTO_TALIQ_REFUSE_WRITE_TRIGGER");
    char path[4096];
    if (trigger == NULL || access(trigger, F_OK) != 0 ||
        (!PathEndsIn(fd, "MessageJournal.db-wal", path, sizeof(path)) &&
         !PathEndsIn(fd, "MessageJournal.db", path, sizeof(path)))) {
        return 0;
    }
    char refused[4096];
    snprintf(refused, sizeof(refused), "%s.refused", trigger);
    // The first refused only.
    const int out = open(refused, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out >= 0) {
        const ssize_t written = write(out, path, strlen(path));
        (void)written;
        close(out);
    }
    return 1;
}

typedef int (*UnlinkFunction)(const char*);

// The reserve given up: its room is the disk's again, and the trigger goes.
int unlink(const char* path) {
    const UnlinkFunction real = (UnlinkFunction)dlsym(RTLD_NEXT, "unlink");
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    const char* trigger = getenv("KELTO_TALIQ_REFUSE_WRITE_TRIGGER");
    const char* end = "MessageJournal.reserve";
    const size_t length = strlen(path);
    const size_t end_length = strlen(end);
    const int result = real(path);
    if (result == 0 && trigger != NULL && length >= end_length &&
        memcmp(path + length - end_length, end, end_length) == 0) {
        real(trigger);
    }
    return result;
}

static ssize_t RealPwrite(const char* name, int fd, const void* buffer, size_t count,
                          off_t offset) {
    const PwriteFunction real = (PwriteFunction)dlsym(RTLD_NEXT, name);
    if (real == NULL) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
    if (RefuseThisWrite(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return RealPwrite("pwrite64", fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    if (RefuseThisWrite(fd)) {
        errno = ENOSPC;
        return -1;
    }
    return RealPwrite("pwrite", fd, buffer, count, offset);
}

static int RefuseAllocation(int fd) {
    const char* hold = getenv("KELTO_TALIQ_REFUSE_ALLOCATION_WHILE");
    char path[4096];
    return hold != NULL && access(hold, F_OK) == 0 &&
           PathEndsIn(fd, "MessageJournal.reserve", path, sizeof(path));
}

static int RealFallocate(const char* name, int fd, off_t offset, off_t length) {
    const FallocateFunction real = (FallocateFunction)dlsym(RTLD_NEXT, name);
    return real == NULL ? ENOSYS : real(fd, offset, length);
}

int posix_fallocate(int fd, off_t offset, off_t length) {
    return RefuseAllocation(fd) ? ENOSPC : RealFallocate("posix_fallocate", fd, offset, length);
}

int posix_fallocate64(int fd, off_t offset, off_t length) {
    return RefuseAllocation(fd) ? ENOSPC : RealFallocate("posix_fallocate64", fd, offset, length);
}
