/*
 * Turns a fatal signal into a text dump, working from globals filled in beforehand.
 * StartCrashHandler opens the folder, records the program's name and path, warms up the unwinder
 * and registers the handler; the folder descriptor is published last. On a signal one thread
 * claims the dump, writes it through a buffer on its stack into a partial file, syncs and renames
 * it, then hands the signal back to the default action. Other threads that crash meanwhile wait.
 * An alternate stack belongs to a single thread, so threads other than the one calling
 * StartCrashHandler need a ThreadSignalStack.
 */
#include "platform/crash_dumper/crash_dumper.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/system_info/system_info.h"

namespace taliq::platform {

namespace {

// Everything the handler needs is prepared at start: it may only make
// async-signal-safe calls.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Must hold all the handler's frames at once, among them the 1024-byte Writer buffer, the
// 4096-byte copy buffer and the frame array.
constexpr std::size_t kAltStackSize = 1 << 16;
constexpr std::size_t kNameSize = 256;
constexpr std::size_t kPathSize = 4096;

// -1 until a start succeeds; a signal arriving before that writes no dump.
std::atomic<int> g_folder_fd{-1};
// Thread id of the dump's writer, 0 while there is none. It is not reset, so a process makes one
// dump attempt at most.
std::atomic<pid_t> g_dumping_thread{0};
char g_program_name[kNameSize] = "program";
char g_program_path[kPathSize] = "";
alignas(16) char g_alt_stack[kAltStackSize];
std::mutex g_install_mutex;
// Guarded by g_install_mutex.
bool g_installed = false;

// A small fixed buffer writer; it never allocates.
// The decimal digits of `value`, last digit first; returns their count.
// Signal-safe: no C library formatting.
int ReversedDigits(std::uint64_t value, char (&digits)[24]) {
    int count = 0;
    // The body runs before the test, so 0 still yields one digit. 407 is stored as '7', '0', '4';
    // the largest 64-bit value takes 20 of the 24 places.
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    return count;
}

class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    ~Writer() { Flush(); }

    Writer& Text(const char* text) {
        while (*text != '\0') {
            Char(*text++);
        }
        return *this;
    }
    Writer& Char(char c) {
        // Flushing before the store keeps used_ within the buffer, so text of any length passes
        // through in pieces.
        if (used_ == sizeof(buffer_)) {
            Flush();
        }
        buffer_[used_++] = c;
        return *this;
    }
    Writer& Decimal(std::int64_t value) {
        if (value < 0) {
            Char('-');
            // Negating the smallest int64 would overflow, so one is added first and given back as
            // unsigned: -5 becomes -(-4) = 4, then 5.
            return Unsigned(static_cast<std::uint64_t>(-(value + 1)) + 1);
        }
        return Unsigned(static_cast<std::uint64_t>(value));
    }
    Writer& Unsigned(std::uint64_t value) {
        char digits[24];
        int count = ReversedDigits(value, digits);
        while (count > 0) {
            Char(digits[--count]);
        }
        return *this;
    }
    Writer& Hex(std::uint64_t value) {
        static constexpr char kDigits[] = "0123456789abcdef";
        Text("0x");
        // Starts at the top four bits and keeps leading zeros, so the width is fixed at 16 digits:
        // 0x1f prints as 0x000000000000001f.
        for (int shift = 60; shift >= 0; shift -= 4) {
            Char(kDigits[(value >> shift) & 0xF]);
        }
        return *this;
    }
    // Carries on after short and interrupted writes. On a real failure the rest of the buffer is
    // dropped and ok_ stays false from then on, while later text is still accepted.
    void Flush() {
        std::size_t done = 0;
        while (done < used_) {
            const ssize_t written = ::write(fd_, buffer_ + done, used_ - done);
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                ok_ = false;
                break;
            }
            done += static_cast<std::size_t>(written);
        }
        used_ = 0;
    }
    bool ok() const { return ok_; }

private:
    int fd_;
    char buffer_[1024];
    std::size_t used_ = 0;
    bool ok_ = true;
};

// Builds "<program>.<pid>.<seconds><suffix>" without the C library's formatting.
void DumpName(char* out, std::size_t size, pid_t pid, std::int64_t seconds, const char* suffix) {
    // The longest result is 298 characters: a 255-character program name, two dots, 10 digits of
    // pid, 19 of seconds and the 12 of ".dmp.partial". That fits the 320-byte buffers of
    // WriteDump.
    std::size_t at = 0;
    auto put = [&](char c) {
        // Keeps one byte free for the terminator.
        if (at + 1 < size) {
            out[at++] = c;
        }
    };
    auto put_number = [&](std::uint64_t value) {
        char digits[24];
        int count = ReversedDigits(value, digits);
        while (count > 0) {
            put(digits[--count]);
        }
    };
    for (const char* p = g_program_name; *p != '\0'; ++p) {
        put(*p);
    }
    put('.');
    put_number(static_cast<std::uint64_t>(pid));
    put('.');
    put_number(static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds));
    for (const char* p = suffix; *p != '\0'; ++p) {
        put(*p);
    }
    out[at] = '\0';
}

const char* SignalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "?";
    }
}

// Register values come from the interrupted thread's saved context, not from the handler's own
// state. On processors other than x86-64 this writes nothing.
void WriteRegisters(Writer& out, void* context) {
#if defined(__x86_64__)
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (uc == nullptr) {
        return;
    }
    static constexpr struct {
        const char* name;
        int index;
    } kRegisters[] = {
        {"rip", REG_RIP}, {"rsp", REG_RSP},    {"rbp", REG_RBP}, {"rax", REG_RAX},
        {"rbx", REG_RBX}, {"rcx", REG_RCX},    {"rdx", REG_RDX}, {"rsi", REG_RSI},
        {"rdi", REG_RDI}, {"r8", REG_R8},      {"r9", REG_R9},   {"r10", REG_R10},
        {"r11", REG_R11}, {"r12", REG_R12},    {"r13", REG_R13}, {"r14", REG_R14},
        {"r15", REG_R15}, {"eflags", REG_EFL}, {"err", REG_ERR}, {"trapno", REG_TRAPNO},
    };
    out.Text("Registers:\n");
    for (const auto& reg : kRegisters) {
        out.Text("  ").Text(reg.name).Text(" ");
        out.Hex(static_cast<std::uint64_t>(uc->uc_mcontext.gregs[reg.index])).Char('\n');
    }
#else
    (void)out;
    (void)context;
#endif
}

// Writes straight to out_fd, which must be the descriptor behind `out`. A file that cannot be
// opened is left out of the dump.
void CopyFile(Writer& out, int out_fd, const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // Buffered text has to reach the file first, or it would land after the copied content.
    out.Flush();
    char buffer[4096];
    // Reads until end of file instead of asking for a size, because files under /proc report a
    // size of zero.
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        ssize_t done = 0;
        while (done < got) {
            const ssize_t written =
                ::write(out_fd, buffer + done, static_cast<std::size_t>(got - done));
            if (written < 0 && errno == EINTR) {
                continue;
            }
            if (written <= 0) {
                ::close(fd);
                return;
            }
            done += written;
        }
    }
    ::close(fd);
}

void WriteDump(int signal, siginfo_t* info, void* context) {
    const int folder = g_folder_fd.load();
    if (folder < 0) {
        return;
    }
    const pid_t pid = ::getpid();
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    char partial[kNameSize + 64];
    char final_name[kNameSize + 64];
    // Both names use the same pid and time, so they differ in the suffix alone.
    DumpName(partial, sizeof(partial), pid, now.tv_sec, ".dmp.partial");
    DumpName(final_name, sizeof(final_name), pid, now.tv_sec, kDumpExtension);
    // Opening relative to the folder descriptor needs no full path. O_NOFOLLOW refuses a symbolic
    // link under this name.
    const int fd =
        ::openat(folder, partial, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    bool ok;
    {
        Writer out(fd);
        out.Text("KeltoTaliq crash dump\n");
        out.Text("Program: ").Text(g_program_path).Char('\n');
        out.Text("Pid: ").Decimal(pid).Char('\n');
        out.Text("Thread: ").Decimal(static_cast<std::int64_t>(::syscall(SYS_gettid))).Char('\n');
        out.Text("Time: ").Decimal(now.tv_sec).Char('\n');
        out.Text("Signal: ").Decimal(signal).Char(' ').Text(SignalName(signal)).Char('\n');
        if (info != nullptr) {
            out.Text("Code: ").Decimal(info->si_code).Char('\n');
            out.Text("Address: ").Hex(reinterpret_cast<std::uintptr_t>(info->si_addr)).Char('\n');
        }
        WriteRegisters(out, context);
        out.Text("Backtrace:\n");
        // backtrace_symbols_fd writes to the descriptor itself, so the header and registers must
        // be out of the buffer by now.
        out.Flush();
        void* frames[64];
        const int count = ::backtrace(frames, 64);
        ::backtrace_symbols_fd(frames, count, fd);
        out.Text("Memory map:\n");
        CopyFile(out, fd, "/proc/self/maps");
        out.Text("End of dump\n");
        // An explicit flush, since ok() must cover the last bytes and the destructor's flush would
        // come too late for it.
        out.Flush();
        ok = out.ok();
    }
    // The sync stands first so that it runs even after a failed write. It precedes the rename so
    // that the final name is not given to data still waiting to reach the disk.
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    if (ok) {
        ::renameat(folder, partial, folder, final_name);
    }
}

void Handler(int signal, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t expected = 0;
    // On failure `expected` receives the id of the thread already dumping. If that is this thread,
    // a different fatal signal struck while it was writing; it skips the dump and goes on to the
    // default action, as waiting for itself would hang.
    if (g_dumping_thread.compare_exchange_strong(expected, self)) {
        WriteDump(signal, info, context);
    } else if (expected != self) {
        // Another thread is writing the dump and ends the process after it.
        while (true) {
            ::pause();
        }
    }
    // Let the signal end the process as it would have without us: a fault
    // recurs on return, a raised signal is delivered once the handler ends.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Positive codes come from the kernel, and the faulting instruction runs again on return.
    // abort() sends its signal with a negative code, so nothing would repeat and it is raised
    // again; it stays blocked until the handler returns.
    if (info == nullptr || info->si_code <= 0) {
        ::raise(signal);
    }
    errno = saved_errno;
}

}  // namespace

bool StartCrashHandler(const std::filesystem::path& dump_folder, std::error_code& error) {
    error.clear();
    const int fd = ::open(dump_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    // Creating and renaming files needs write and search permission, checked for the effective
    // user, so a useless folder is reported now and not at the crash.
    if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        error = std::error_code(errno, std::generic_category());
        ::close(fd);
        return false;
    }
    bool installed = true;
    // Held to the end of the function, so concurrent calls also take turns at replacing the
    // folder.
    std::lock_guard lock(g_install_mutex);
    [&] {
        // A later call skips the setup and goes on to swap the folder.
        if (g_installed) {
            return;
        }
        const auto program = ExecutablePath();
        const auto path = program.string();
        const auto name = program.filename().string();
        if (!name.empty()) {
            // Copying one byte less than the array leaves its final zero in place, so a longer
            // name is cut but still terminated.
            std::strncpy(g_program_name, name.c_str(), kNameSize - 1);
        }
        std::strncpy(g_program_path, path.c_str(), kPathSize - 1);
        // The first backtrace loads the unwinder; the handler must not.
        void* frames[4];
        ::backtrace(frames, 4);

        // Serves the calling thread only.
        stack_t stack{};
        stack.ss_sp = g_alt_stack;
        stack.ss_size = kAltStackSize;
        if (::sigaltstack(&stack, nullptr) != 0) {
            error = std::error_code(errno, std::generic_category());
            installed = false;
            return;
        }
        for (const int signal : kSignals) {
            struct sigaction action {};
            action.sa_sigaction = Handler;
            // SA_ONSTACK makes the alternate stack take effect, which a stack overflow depends on;
            // SA_SIGINFO supplies the fault details and context.
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            ::sigemptyset(&action.sa_mask);
            if (::sigaction(signal, &action, nullptr) != 0) {
                error = std::error_code(errno, std::generic_category());
                installed = false;
                return;
            }
        }
        // Set only after every signal is registered, so a failed attempt is tried again by the
        // next call.
        g_installed = true;
    }();
    if (!installed) {
        ::close(fd);
        return false;
    }
    const int old = g_folder_fd.exchange(fd);
    if (old >= 0) {
        ::close(old);
    }
    return true;
}

namespace {
constexpr std::size_t kThreadAltStackSize = 1 << 16;
}

// Does nothing further when memory runs out: the thread then keeps running without an alternate
// stack.
ThreadSignalStack::ThreadSignalStack() {
    // A stack another layer (a sanitizer) already gave the thread is kept.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    memory_ = std::malloc(kThreadAltStackSize);
    if (memory_ == nullptr) {
        return;
    }
    stack_t stack{};
    stack.ss_sp = memory_;
    stack.ss_size = kThreadAltStackSize;
    installed_ = ::sigaltstack(&stack, nullptr) == 0;
    if (!installed_) {
        std::free(memory_);
        memory_ = nullptr;
    }
}

ThreadSignalStack::~ThreadSignalStack() {
    // The stack is switched off before its memory is freed, or a later signal would run on freed
    // memory. This acts on the calling thread, so the object must be destroyed on the thread that
    // made it.
    if (installed_) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        ::sigaltstack(&off, nullptr);
    }
    std::free(memory_);
}

}  // namespace taliq::platform
