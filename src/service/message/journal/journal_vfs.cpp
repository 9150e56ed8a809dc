#include "service/message/journal/journal_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace taliq::logic {
namespace {

// The sizes of the WAL's own header and of a frame's header.
constexpr int kWalHeaderSize = 32;
constexpr int kFrameHeaderSize = 24;
// A transaction larger than this goes out in pieces of it: the default VFS
// writes less than 128 KiB in one call.
constexpr int kMaxGathered = 64 * 1024;
// The WAL's pages are handed to the disk in pieces of this size as commits
// append them, so that the sync before a checkpoint (the journal's lock held,
// every thread that records or removes waiting) finds little left to write.
constexpr sqlite3_int64 kWritebackChunk = 256 * 1024;
constexpr sqlite3_int64 kPageMask = ~sqlite3_int64{4095};

// Set for the exits: starting writeback may wait for a disk that does not answer.
std::atomic<bool> writeback_stopped{false};

// One open file: ours first, the default VFS's right behind it.
struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool wal;
    // What was gathered and not yet written: `length` bytes for `offset`.
    char* gathered;
    int length;
    int capacity;
    sqlite3_int64 offset;
    // The last frame header written announces a commit: its page ends it.
    bool commit_next;
    // Where the last commit ended: a frame header written before it is a
    // checksum rewritten after the commit, never gathered.
    sqlite3_int64 committed_end;
    // The WAL opened once more, only to start its pages' writeback; -1 when
    // that failed (the sync then writes them all, as before).
    int writeback_fd;
    // Where the pages not yet handed to the disk begin.
    sqlite3_int64 writeback_from;
    // The database the WAL belongs to, opened once more to allocate what a
    // commit grows it by; -1 when that failed (growth is then found at the
    // checkpoint, as before).
    int database_fd;
    // The database's page size, from the WAL's header; 0 until known.
    std::uint32_t page_size;
    // The database's size when its growth was last allocated, and how far:
    // commits up to there need no second allocation until a checkpoint
    // changes the size.
    sqlite3_int64 allocated_at_size;
    sqlite3_int64 allocated_to;
};

File* Of(sqlite3_file* file) {
    return reinterpret_cast<File*>(file);
}

const sqlite3_io_methods* Real(File* file) {
    return file->real->pMethods;
}

// Starts the writeback of the whole pages written since the last start, once
// there is a chunk of them; returns at once. The page the WAL ends in is left
// out: the next commit writes into it.
void StartWriteback(File* file, sqlite3_int64 end) {
    if (file->writeback_fd < 0 || end - file->writeback_from < kWritebackChunk ||
        writeback_stopped.load(std::memory_order_relaxed)) {
        return;
    }
    const sqlite3_int64 to = end & kPageMask;
    if (::sync_file_range(file->writeback_fd, file->writeback_from, to - file->writeback_from,
                          SYNC_FILE_RANGE_WRITE) == 0) {
        file->writeback_from = to;
    }
}

std::uint32_t BigEndian32(const unsigned char* bytes) {
    return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
           (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
}

// The page size the WAL's header names: seen as SQLite writes the header, or
// read back once for a WAL this connection found.
std::uint32_t PageSizeOf(File* file) {
    if (file->page_size == 0 && file->writeback_fd >= 0) {
        unsigned char header[kWalHeaderSize];
        if (::pread(file->writeback_fd, header, sizeof(header), 0) == kWalHeaderSize) {
            file->page_size = BigEndian32(header + 8);
        }
    }
    return file->page_size;
}

// Before a commit that leaves the database `pages` long: the room it grows by
// is allocated now (beside the file's end, its size unchanged), so the
// checkpoint that writes it back never needs room the disk no longer has, and
// a log that holds it can always be written back and used again. False when
// the disk has no room for it: the commit fails whole, as a write refused for
// room fails it. A disk that cannot allocate ahead lets it pass, as before.
bool RoomForGrowth(File* file, std::uint32_t pages) {
    const std::uint32_t page_size = PageSizeOf(file);
    struct stat st;
    if (file->database_fd < 0 || page_size == 0 || ::fstat(file->database_fd, &st) != 0) {
        return true;
    }
    const sqlite3_int64 need = static_cast<sqlite3_int64>(pages) * page_size;
    if (need <= st.st_size ||
        (st.st_size == file->allocated_at_size && need <= file->allocated_to)) {
        return true;
    }
    if (::fallocate(file->database_fd, FALLOC_FL_KEEP_SIZE, st.st_size, need - st.st_size) != 0) {
        return errno != ENOSPC && errno != EDQUOT;
    }
    file->allocated_at_size = st.st_size;
    file->allocated_to = need;
    return true;
}

int WriteGathered(File* file) {
    if (file->length == 0) {
        return SQLITE_OK;
    }
    const int code = Real(file)->xWrite(file->real, file->gathered, file->length, file->offset);
    if (code == SQLITE_OK) {
        StartWriteback(file, file->offset + file->length);
    }
    file->length = 0;
    file->commit_next = false;
    return code;
}

bool Gather(File* file, const void* data, int amount) {
    if (file->length + amount > file->capacity) {
        int capacity = file->capacity == 0 ? 16 * 1024 : file->capacity;
        while (capacity < file->length + amount) {
            capacity *= 2;
        }
        auto* grown = static_cast<char*>(std::realloc(file->gathered, static_cast<std::size_t>(capacity)));
        if (grown == nullptr) {
            return false;
        }
        file->gathered = grown;
        file->capacity = capacity;
    }
    std::memcpy(file->gathered + file->length, data, static_cast<std::size_t>(amount));
    file->length += amount;
    return true;
}

int WalWrite(File* file, const void* data, int amount, sqlite3_int64 offset) {
    const bool wal_header = offset == 0 && amount == kWalHeaderSize;
    if (wal_header) {
        // The WAL starts over: its frames begin again at the front.
        file->committed_end = 0;
        file->writeback_from = 0;
        file->page_size = BigEndian32(static_cast<const unsigned char*>(data) + 8);
    }
    const bool frame_header = amount == kFrameHeaderSize && offset >= file->committed_end;
    // The database's size after a commit; 0 in every other frame.
    const std::uint32_t commit_pages =
        frame_header ? BigEndian32(static_cast<const unsigned char*>(data) + 4) : 0;
    if (commit_pages != 0) {
        if (!RoomForGrowth(file, commit_pages)) {
            // The transaction is undone: its frames gathered so far never
            // count, and are not written.
            file->length = 0;
            file->commit_next = false;
            return SQLITE_FULL;
        }
    }
    const bool follows = file->length > 0 && offset == file->offset + file->length;
    const bool ends_commit = follows && file->commit_next && !frame_header;
    int code = SQLITE_OK;
    if (follows && file->length + amount <= kMaxGathered && Gather(file, data, amount)) {
        if (!ends_commit) {
            if (frame_header) {
                file->commit_next = commit_pages != 0;
            }
            return SQLITE_OK;
        }
        code = WriteGathered(file);
    } else {
        if (code = WriteGathered(file); code != SQLITE_OK) {
            return code;
        }
        if (wal_header || frame_header) {
            file->offset = offset;
            if (Gather(file, data, amount)) {
                if (frame_header) {
                    file->commit_next = commit_pages != 0;
                }
                return SQLITE_OK;
            }
        }
        code = Real(file)->xWrite(file->real, data, amount, offset);
    }
    if (code == SQLITE_OK && ends_commit) {
        file->committed_end = offset + amount;
    }
    return code;
}

// Everything but a gathering write first writes what was gathered.
int Settle(sqlite3_file* file) {
    File* self = Of(file);
    return self->wal ? WriteGathered(self) : SQLITE_OK;
}

int Close(sqlite3_file* file) {
    File* self = Of(file);
    const int written = Settle(file);
    const int code = Real(self)->xClose(self->real);
    std::free(self->gathered);
    self->gathered = nullptr;
    for (int* fd : {&self->writeback_fd, &self->database_fd}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
    return written != SQLITE_OK ? written : code;
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    File* self = Of(file);
    if (!self->wal) {
        return Real(self)->xWrite(self->real, data, amount, offset);
    }
    return WalWrite(self, data, amount, offset);
}

// The default VFS's method of the same name; first, when `settle`, what was
// gathered is written out (every call that could see or move the contents).
template <auto Method, bool settle>
struct Forward;

template <typename Result, typename... Args, Result (*sqlite3_io_methods::*Method)(sqlite3_file*, Args...),
          bool settle>
struct Forward<Method, settle> {
    static Result Call(sqlite3_file* file, Args... args) {
        if constexpr (settle) {
            if (const int code = Settle(file); code != SQLITE_OK) {
                return code;
            }
        }
        return (Real(Of(file))->*Method)(Of(file)->real, args...);
    }
};

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** memory) {
    const sqlite3_io_methods* real = Real(Of(file));
    return real->iVersion >= 2 ? real->xShmMap(Of(file)->real, region, size, extend, memory)
                               : SQLITE_IOERR;
}

int ShmLock(sqlite3_file* file, int offset, int count, int flags) {
    const sqlite3_io_methods* real = Real(Of(file));
    return real->iVersion >= 2 ? real->xShmLock(Of(file)->real, offset, count, flags) : SQLITE_IOERR;
}

void ShmBarrier(sqlite3_file* file) {
    const sqlite3_io_methods* real = Real(Of(file));
    if (real->iVersion >= 2) {
        real->xShmBarrier(Of(file)->real);
    }
}

int ShmUnmap(sqlite3_file* file, int remove) {
    const sqlite3_io_methods* real = Real(Of(file));
    return real->iVersion >= 2 ? real->xShmUnmap(Of(file)->real, remove) : SQLITE_OK;
}

int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** pointer) {
    const sqlite3_io_methods* real = Real(Of(file));
    if (real->iVersion < 3) {
        *pointer = nullptr;
        return SQLITE_OK;
    }
    if (const int code = Settle(file); code != SQLITE_OK) {
        return code;
    }
    return real->xFetch(Of(file)->real, offset, amount, pointer);
}

int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer) {
    const sqlite3_io_methods* real = Real(Of(file));
    return real->iVersion >= 3 ? real->xUnfetch(Of(file)->real, offset, pointer) : SQLITE_OK;
}

const sqlite3_io_methods kMethods = {
    3,
    Close,
    Forward<&sqlite3_io_methods::xRead, true>::Call,
    Write,
    Forward<&sqlite3_io_methods::xTruncate, true>::Call,
    Forward<&sqlite3_io_methods::xSync, true>::Call,
    Forward<&sqlite3_io_methods::xFileSize, true>::Call,
    Forward<&sqlite3_io_methods::xLock, true>::Call,
    Forward<&sqlite3_io_methods::xUnlock, true>::Call,
    Forward<&sqlite3_io_methods::xCheckReservedLock, false>::Call,
    Forward<&sqlite3_io_methods::xFileControl, true>::Call,
    Forward<&sqlite3_io_methods::xSectorSize, false>::Call,
    Forward<&sqlite3_io_methods::xDeviceCharacteristics, false>::Call,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

sqlite3_vfs* Root(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    File* self = Of(file);
    std::memset(self, 0, sizeof(File));
    self->real = reinterpret_cast<sqlite3_file*>(self + 1);
    const int code = Root(vfs)->xOpen(Root(vfs), name, self->real, flags, out_flags);
    // SQLite calls xClose of a file whose methods are set, also after a failed open.
    self->base.pMethods = self->real->pMethods != nullptr ? &kMethods : nullptr;
    self->wal = (flags & SQLITE_OPEN_WAL) != 0;
    self->writeback_fd = -1;
    self->database_fd = -1;
    if (code == SQLITE_OK && self->wal && name != nullptr) {
        self->writeback_fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        // The WAL's name is its database's with "-wal" after it.
        const std::string wal_name = name;
        if (wal_name.size() > 4 && wal_name.compare(wal_name.size() - 4, 4, "-wal") == 0) {
            self->database_fd = ::open(wal_name.substr(0, wal_name.size() - 4).c_str(),
                                       O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        }
    }
    return code;
}

sqlite3_vfs MakeVfs(sqlite3_vfs* root) {
    sqlite3_vfs vfs{};
    vfs.iVersion = root->iVersion;
    // Keeps the default VFS's file aligned behind ours.
    static_assert(sizeof(File) % 8 == 0);
    vfs.szOsFile = static_cast<int>(sizeof(File)) + root->szOsFile;
    vfs.mxPathname = root->mxPathname;
    vfs.zName = "taliq-journal";
    vfs.pAppData = root;
    vfs.xOpen = Open;
    vfs.xDelete = [](sqlite3_vfs* self, const char* name, int sync) {
        return Root(self)->xDelete(Root(self), name, sync);
    };
    vfs.xAccess = [](sqlite3_vfs* self, const char* name, int flags, int* result) {
        return Root(self)->xAccess(Root(self), name, flags, result);
    };
    vfs.xFullPathname = [](sqlite3_vfs* self, const char* name, int size, char* out) {
        return Root(self)->xFullPathname(Root(self), name, size, out);
    };
    vfs.xDlOpen = [](sqlite3_vfs* self, const char* name) {
        return Root(self)->xDlOpen(Root(self), name);
    };
    vfs.xDlError = [](sqlite3_vfs* self, int size, char* out) {
        Root(self)->xDlError(Root(self), size, out);
    };
    vfs.xDlSym = [](sqlite3_vfs* self, void* handle, const char* symbol) {
        return Root(self)->xDlSym(Root(self), handle, symbol);
    };
    vfs.xDlClose = [](sqlite3_vfs* self, void* handle) { Root(self)->xDlClose(Root(self), handle); };
    vfs.xRandomness = [](sqlite3_vfs* self, int size, char* out) {
        return Root(self)->xRandomness(Root(self), size, out);
    };
    vfs.xSleep = [](sqlite3_vfs* self, int microseconds) {
        return Root(self)->xSleep(Root(self), microseconds);
    };
    vfs.xCurrentTime = [](sqlite3_vfs* self, double* now) {
        return Root(self)->xCurrentTime(Root(self), now);
    };
    vfs.xGetLastError = [](sqlite3_vfs* self, int size, char* out) {
        return Root(self)->xGetLastError(Root(self), size, out);
    };
    if (root->iVersion >= 2) {
        vfs.xCurrentTimeInt64 = [](sqlite3_vfs* self, sqlite3_int64* now) {
            return Root(self)->xCurrentTimeInt64(Root(self), now);
        };
    }
    if (root->iVersion >= 3) {
        vfs.xSetSystemCall = [](sqlite3_vfs* self, const char* name, sqlite3_syscall_ptr call) {
            return Root(self)->xSetSystemCall(Root(self), name, call);
        };
        vfs.xGetSystemCall = [](sqlite3_vfs* self, const char* name) {
            return Root(self)->xGetSystemCall(Root(self), name);
        };
        vfs.xNextSystemCall = [](sqlite3_vfs* self, const char* name) {
            return Root(self)->xNextSystemCall(Root(self), name);
        };
    }
    return vfs;
}

}  // namespace

const char* JournalVfsName() {
    static const char* name = [] () -> const char* {
        sqlite3_vfs* root = sqlite3_vfs_find(nullptr);
        if (root == nullptr) {
            return nullptr;
        }
        // Never unregistered: connections may be closed while the process ends.
        static sqlite3_vfs vfs = MakeVfs(root);
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? vfs.zName : nullptr;
    }();
    return name;
}

void StopJournalWriteback() {
    writeback_stopped.store(true);
}

}  // namespace taliq::logic
