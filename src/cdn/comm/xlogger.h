#pragma once

// The library's own logger. Lines are handed to one output hook that the host
// program installs; nothing is written anywhere without it.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

enum TLogLevel {
    kLevelAll = 0,
    kLevelVerbose = 0,
    kLevelDebug = 1,
    kLevelInfo = 2,
    kLevelWarn = 3,
    kLevelError = 4,
    kLevelFatal = 5,
    kLevelNone = 6,
};

struct XLogTimeval {
    int32_t tv_sec = 0;
    int32_t tv_usec = 0;
};

struct XLogRecord {
    int32_t level = kLevelNone;
    const char* tag = "";
    const char* filename = "";
    const char* func_name = "";
    int32_t line = 0;
    XLogTimeval timeval;
    // All three at -1: XLogWrite fills them in.
    int64_t pid = -1;
    int64_t tid = -1;
    int64_t maintid = -1;
};

// The hook must accept calls from any thread, several at once.
typedef int (*XLogOutputHook)(const XLogRecord* record, const char* text);

extern "C" {
// Reports a failed check with one line and returns; never stops the program.
__attribute__((visibility("default"))) void __ASSERT(const char* file, int line, const char* func,
                                                     const char* expression);
}
void __ASSERTF(const char* file, int line, const char* func, const char* expression,
               const char* format, ...) __attribute__((format(printf, 5, 6)));
void __ASSERTV(const char* file, int line, const char* func, const char* expression,
               const char* format, va_list args);

void XLogSetLevel(int level);
int XLogGetLevel();
inline bool XLogIsEnabledFor(int level) {
    return level >= XLogGetLevel();
}
void XLogSetOutputHook(XLogOutputHook hook);

int XLogWrite(XLogRecord* record, const char* text);
void XLogPrint(int level, const char* tag, const char* file, const char* func, int line,
               const char* format, ...) __attribute__((format(printf, 6, 7)));

// The wall-clock time written into records (texts only, never deadlines).
XLogTimeval XLogCurrentTime();

// Integer-to-text conversions into a caller's fixed buffer; they never allocate.
// Each returns the text length, or 0 when the buffer is too small.
size_t XLogInt32ToText(int32_t value, char* buffer, size_t size);
size_t XLogInt64ToText(int64_t value, char* buffer, size_t size);
size_t XLogUInt16ToText(uint16_t value, char* buffer, size_t size);
size_t XLogUInt32ToText(uint32_t value, char* buffer, size_t size);
size_t XLogUInt64ToText(uint64_t value, char* buffer, size_t size);
size_t XLogPointerToHex(uintptr_t value, char* buffer, size_t size);
void XLogAppendInt(std::string& text, int64_t value);

// Text that came from a server, made fit for a log line: control bytes are
// written as \xNN and the text is cut at 512 bytes (with "..." after a cut).
std::string XLogServerText(const void* bytes, size_t length);
inline std::string XLogServerText(const std::string& text) {
    return XLogServerText(text.data(), text.size());
}

// One argument of a type-safe format, turned into text once.
class TypeSafeFormat {
public:
    TypeSafeFormat(int32_t value);
    TypeSafeFormat(uint32_t value);
    TypeSafeFormat(int64_t value);
    TypeSafeFormat(uint64_t value);
    TypeSafeFormat(long long value) : TypeSafeFormat(static_cast<int64_t>(value)) {}
    TypeSafeFormat(unsigned long long value) : TypeSafeFormat(static_cast<uint64_t>(value)) {}
    TypeSafeFormat(int16_t value) : TypeSafeFormat(static_cast<int32_t>(value)) {}
    TypeSafeFormat(uint16_t value);
    TypeSafeFormat(char value);
    TypeSafeFormat(bool value);
    TypeSafeFormat(double value);
    TypeSafeFormat(const char* value) : mText(value) {}
    TypeSafeFormat(const std::string& value) : mText(value.c_str()) {}
    TypeSafeFormat(const void* value);

    TypeSafeFormat(const TypeSafeFormat&) = delete;
    TypeSafeFormat& operator=(const TypeSafeFormat&) = delete;

    // None when the argument had no text (a null C string).
    const char* ToString() const { return mText; }

private:
    char mBuffer[40];
    const char* mText = nullptr;
};

class XLogger {
public:
    static constexpr int kArgSlots = 10;

    XLogger(int level, const char* tag, const char* file, const char* func, int line);
    ~XLogger();
    XLogger(const XLogger&) = delete;
    XLogger& operator=(const XLogger&) = delete;

    XLogger& operator()(const char* format, va_list args);
    XLogger& vprintf(const char* format, va_list args) { return (*this)(format, args); }
    XLogger& printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    template <typename... Args>
    XLogger& operator()(const char* format, const Args&... args) {
        static_assert(sizeof...(Args) <= kArgSlots, "at most ten arguments");
        appendTypeSafe(format, args...);
        return *this;
    }

    // Turns the statement into an assertion line for `expression`.
    XLogger& assertExpr(const char* expression);

    // Moves this statement into `other`: the higher level (with its assertion)
    // wins and the texts are joined.
    void mergeInto(XLogger& other);

    const XLogRecord& record() const { return mRecord; }
    const std::string& text() const { return mMessage; }

    void DoTypeSafeFormat(const char* format, const TypeSafeFormat** args);

private:
    template <typename... Args>
    void appendTypeSafe(const char* format, const Args&... args) {
        const TypeSafeFormat* slots[kArgSlots] = {};
        if constexpr (sizeof...(Args) == 0) {
            DoTypeSafeFormat(format, slots);
        } else {
            formatWith(format, slots, 0, args...);
        }
    }
    // Each holder lives in its own frame until the format has been applied.
    template <typename First, typename... Rest>
    void formatWith(const char* format, const TypeSafeFormat** slots, int index, const First& first,
                    const Rest&... rest) {
        TypeSafeFormat holder(first);
        slots[index] = &holder;
        if constexpr (sizeof...(Rest) == 0) {
            DoTypeSafeFormat(format, slots);
        } else {
            formatWith(format, slots, index + 1, rest...);
        }
    }

    XLogRecord mRecord;
    std::string mMessage;
    bool mIsAssert = false;
    const char* mExpression = nullptr;
};

// A scope trace: an entry line at once and an exit line with the elapsed time.
class XLogScope {
public:
    XLogScope(int level, const char* tag, const char* name, const char* file, const char* func,
              int line, const char* entryText);
    ~XLogScope();
    XLogScope(const XLogScope&) = delete;
    XLogScope& operator=(const XLogScope&) = delete;

    std::string& extra() { return mExtra; }

private:
    bool mEnable;
    XLogRecord mRecord;
    char mName[128];
    int64_t mEntryMs = 0;
    std::string mExtra;
};

#define XLOG_PRINTF(level, tag, ...)                                                     \
    do {                                                                                 \
        if (XLogIsEnabledFor(level))                                                     \
            XLogPrint(level, tag, __FILE__, __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__); \
    } while (0)

#define XLOG_TS(level, tag, ...)                                                       \
    do {                                                                               \
        if (XLogIsEnabledFor(level))                                                   \
            XLogger(level, tag, __FILE__, __PRETTY_FUNCTION__, __LINE__)(__VA_ARGS__); \
    } while (0)

#define CDN_ASSERT(expr)                                              \
    do {                                                              \
        if (!(expr))                                                  \
            __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, #expr); \
    } while (0)

#define CDN_ASSERT2(expr, ...)                                                      \
    do {                                                                            \
        if (!(expr))                                                                \
            __ASSERTF(__FILE__, __LINE__, __PRETTY_FUNCTION__, #expr, __VA_ARGS__); \
    } while (0)
