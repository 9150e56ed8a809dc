/*
 * Builds log lines and hands each one to the installed hook. Text arrives through printf formats,
 * through type-safe formats whose arguments are already text, or from failed checks, and it all
 * leaves through XLogWrite, which fills in missing ids. An XLogger gathers its text and writes
 * once, in its destructor. The level is tested in XLogPrint and when a scope opens, not in
 * XLogWrite, so assertions reach the hook at any level setting.
 */
#include "cdn/comm/xlogger.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "cdn/comm/tickcount.h"
#include "platform/threads/threads.h"

namespace {

constexpr size_t kLineBuffer = 4096;
constexpr size_t kScopeBuffer = 1024;

// Starts above kLevelFatal, so ordinary lines and scopes stay silent until a level is set.
std::atomic<int> gMinLevel{kLevelNone};
std::atomic<XLogOutputHook> gHook{nullptr};
std::atomic<int64_t> gPid{-1};
// Static initialisation runs on the thread that starts the program.
const int64_t gMainTid = taliq::platform::CurrentThreadId();

// Threads racing on the first call all store the same value, so relaxed order is enough.
int64_t cachedPid() {
    int64_t pid = gPid.load(std::memory_order_relaxed);
    if (pid == -1) {
        pid = ::getpid();
        gPid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

void fillIds(XLogRecord& record) {
    record.pid = cachedPid();
    record.tid = taliq::platform::CurrentThreadId();
    record.maintid = gMainTid;
}

// Mirrored around '0' so that a negative remainder indexes it directly and the
// most negative value converts without overflow.
const char kDigits[] = "ZYXWVUTSRQPONMLKJIHGFEDCBA9876543210123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Index 35 is the middle '0', so offsets -7 and 7 both give '7'.
const char* const kZeroDigit = kDigits + 35;

// Writes digits from the end of scratch backwards, then the sign. For -42 in base 10 the
// remainders are -2 and -4, which give '2' and '4', and the '-' in front completes "-42".
template <typename T>
size_t toText(T value, T base, char* buffer, size_t size) {
    // Room for 64 binary digits and a sign, so a 64-bit value fits in any base from 2.
    char scratch[72];
    char* p = scratch + sizeof(scratch);
    T rest = value;
    // Runs at least once, so 0 becomes "0" and not an empty text.
    do {
        T quotient = rest / base;
        int remainder = static_cast<int>(rest - quotient * base);
        *--p = kZeroDigit[remainder];
        rest = quotient;
    } while (rest != 0);
    if constexpr (std::is_signed_v<T>) {
        if (value < 0)
            *--p = '-';
    }
    size_t length = static_cast<size_t>(scratch + sizeof(scratch) - p);
    // The terminator needs a byte too: "12345" does not fit in 5 bytes. The result is then an
    // empty string and 0, never part of a number.
    if (buffer == nullptr || length + 1 > size) {
        if (buffer != nullptr && size > 0)
            buffer[0] = '\0';
        return 0;
    }
    std::memcpy(buffer, p, length);
    buffer[length] = '\0';
    return length;
}

// Takes the return value of vsnprintf, which is the length the full text would have had. With a
// 4096-byte buffer, 5000 means that 4095 characters are really there; a negative value is an error
// and adds nothing.
void appendCut(std::string& text, const char* chunk, int written, size_t bufferSize) {
    if (written <= 0)
        return;
    text.append(chunk, std::min(static_cast<size_t>(written), bufferSize - 1));
}

void appendSlotError(std::string& text, int slot, const char* tail) {
    char number[16];
    XLogInt32ToText(slot, number, sizeof(number));
    text += "{!!! void XLogger::DoTypeSafeFormat: _args[";
    text += number;
    text += tail;
}

}  // namespace

size_t XLogInt32ToText(int32_t value, char* buffer, size_t size) {
    return toText<int32_t>(value, 10, buffer, size);
}
size_t XLogInt64ToText(int64_t value, char* buffer, size_t size) {
    return toText<int64_t>(value, 10, buffer, size);
}
size_t XLogUInt16ToText(uint16_t value, char* buffer, size_t size) {
    return toText<uint32_t>(value, 10, buffer, size);
}
size_t XLogUInt32ToText(uint32_t value, char* buffer, size_t size) {
    return toText<uint32_t>(value, 10, buffer, size);
}
size_t XLogUInt64ToText(uint64_t value, char* buffer, size_t size) {
    return toText<uint64_t>(value, 10, buffer, size);
}
size_t XLogPointerToHex(uintptr_t value, char* buffer, size_t size) {
    return toText<uintptr_t>(value, 16, buffer, size);
}
void XLogAppendInt(std::string& text, int64_t value) {
    // The longest value has 19 digits and a sign, 21 bytes with the terminator.
    char number[24];
    text.append(number, XLogInt64ToText(value, number, sizeof(number)));
}

void XLogSetLevel(int level) {
    gMinLevel.store(level, std::memory_order_relaxed);
}
int XLogGetLevel() {
    return gMinLevel.load(std::memory_order_relaxed);
}
void XLogSetOutputHook(XLogOutputHook hook) {
    gHook.store(hook, std::memory_order_release);
}

XLogTimeval XLogCurrentTime() {
    using namespace std::chrono;
    int64_t micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives zero, which keeps both fields from going negative.
    if (micros < 0)
        micros = 0;
    XLogTimeval tv;
    tv.tv_sec = static_cast<int32_t>(micros / 1000000);
    tv.tv_usec = static_cast<int32_t>(micros % 1000000);
    return tv;
}

int XLogWrite(XLogRecord* record, const char* text) {
    // Ids are filled in only when all three are unset, so a caller's own values survive. The
    // record is changed in place.
    if (record != nullptr && record->pid == -1 && record->tid == -1 && record->maintid == -1) {
        fillIds(*record);
    }
    // Loaded once, so that a hook removed by another thread between the test and the call cannot
    // leave a null pointer to call.
    XLogOutputHook hook = gHook.load(std::memory_order_acquire);
    if (hook == nullptr)
        return 0;
    return hook(record, text);
}

void XLogPrint(int level, const char* tag, const char* file, const char* func, int line,
               const char* format, ...) {
    if (level < XLogGetLevel())
        return;
    // The line is written when this object is destroyed, on return from the function.
    XLogger logger(level, tag, file, func, line);
    va_list args;
    va_start(args, format);
    logger(format, args);
    va_end(args);
}

namespace {

// Builds its own record at fatal level and goes straight to XLogWrite, past the level test.
void writeAssertion(const char* file, int line, const char* func, const char* text) {
    XLogRecord record;
    record.level = kLevelFatal;
    record.tag = "assert";
    record.filename = file ? file : "";
    record.func_name = func ? func : "";
    record.line = line;
    record.timeval = XLogCurrentTime();
    fillIds(record);
    XLogWrite(&record, text);
}

}  // namespace

extern "C" void __ASSERT(const char* file, int line, const char* func, const char* expression) {
    char text[kLineBuffer];
    std::snprintf(text, sizeof(text), "[ASSERT(%s)]", expression ? expression : "");
    writeAssertion(file, line, func, text);
}

void __ASSERTV(const char* file, int line, const char* func, const char* expression,
               const char* format, va_list args) {
    char text[kLineBuffer];
    int head = std::snprintf(text, sizeof(text), "[ASSERT(%s)]", expression ? expression : "");
    // The details follow the closing bracket directly: "[ASSERT(ret)]" is 13 characters, so they
    // start at text + 13. When the expression alone fills the buffer, head is 4095 or more and the
    // details are dropped.
    if (head >= 0 && static_cast<size_t>(head) < sizeof(text) - 1 && format != nullptr) {
        std::vsnprintf(text + head, sizeof(text) - head, format, args);
    }
    writeAssertion(file, line, func, text);
}

void __ASSERTF(const char* file, int line, const char* func, const char* expression,
               const char* format, ...) {
    va_list args;
    va_start(args, format);
    __ASSERTV(file, line, func, expression, format, args);
    va_end(args);
}

// mText points into this object's own buffer, which is why the class cannot be copied.
TypeSafeFormat::TypeSafeFormat(int32_t value) : mText(mBuffer) {
    XLogInt32ToText(value, mBuffer, sizeof(mBuffer));
}
TypeSafeFormat::TypeSafeFormat(uint32_t value) : mText(mBuffer) {
    XLogUInt32ToText(value, mBuffer, sizeof(mBuffer));
}
TypeSafeFormat::TypeSafeFormat(int64_t value) : mText(mBuffer) {
    XLogInt64ToText(value, mBuffer, sizeof(mBuffer));
}
TypeSafeFormat::TypeSafeFormat(uint64_t value) : mText(mBuffer) {
    XLogUInt64ToText(value, mBuffer, sizeof(mBuffer));
}
TypeSafeFormat::TypeSafeFormat(uint16_t value) : mText(mBuffer) {
    XLogUInt16ToText(value, mBuffer, sizeof(mBuffer));
}
TypeSafeFormat::TypeSafeFormat(char value) : mText(mBuffer) {
    mBuffer[0] = value;
    mBuffer[1] = '\0';
}
TypeSafeFormat::TypeSafeFormat(bool value) : mText(value ? "true" : "false") {}
TypeSafeFormat::TypeSafeFormat(double value) : mText(mBuffer) {
    // Six decimals, so 1.5 becomes "1.500000"; the text is cut at 39 characters.
    std::snprintf(mBuffer, sizeof(mBuffer), "%f", value);
}
TypeSafeFormat::TypeSafeFormat(const void* value) : mText(mBuffer) {
    // The digits go in after the prefix, in upper case and without padding: 255 gives "0xFF" and
    // null gives "0x0".
    mBuffer[0] = '0';
    mBuffer[1] = 'x';
    XLogPointerToHex(reinterpret_cast<uintptr_t>(value), mBuffer + 2, sizeof(mBuffer) - 2);
}

// Keeps the pointers without copying the strings, so they must outlive the logger. The ids stay at
// -1 for XLogWrite to fill in.
XLogger::XLogger(int level, const char* tag, const char* file, const char* func, int line) {
    mRecord.level = level;
    mRecord.tag = tag ? tag : "";
    mRecord.filename = file ? file : "";
    mRecord.func_name = func ? func : "";
    mRecord.line = line;
    mMessage.reserve(512);
}

XLogger::~XLogger() {
    // An assertion is written even without a message, since its expression is worth a line. Other
    // empty statements leave no trace.
    if (mMessage.empty() && !mIsAssert)
        return;
    mRecord.timeval = XLogCurrentTime();
    // An assertion line gets a new record from __ASSERTF, so the level and tag held here are not
    // used for it.
    if (mIsAssert) {
        // The collected text is data, never a format.
        __ASSERTF(mRecord.filename, mRecord.line, mRecord.func_name, mExpression ? mExpression : "",
                  "%s", mMessage.c_str());
    } else {
        XLogWrite(&mRecord, mMessage.c_str());
    }
    mMessage.clear();
}

XLogger& XLogger::operator()(const char* format, va_list args) {
    // A missing format becomes visible in the log as a fatal line.
    if (format == nullptr) {
        mRecord.level = kLevelFatal;
        mMessage +=
            "{!!! XLogger& XLogger::operator()(const char* _format, va_list _list): _format == "
            "NULL !!!}";
        return *this;
    }
    char text[kLineBuffer];
    int written = std::vsnprintf(text, sizeof(text), format, args);
    appendCut(mMessage, text, written, sizeof(text));
    return *this;
}

XLogger& XLogger::printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    (*this)(format, args);
    va_end(args);
    return *this;
}

XLogger& XLogger::assertExpr(const char* expression) {
    mIsAssert = true;
    // Only the pointer is kept; it must stay valid until the destructor runs.
    mExpression = expression;
    return *this;
}

void XLogger::mergeInto(XLogger& other) {
    // At equal levels `other` keeps its own assertion state, and only the text is added, after its
    // own.
    if (mRecord.level > other.mRecord.level) {
        other.mRecord.level = mRecord.level;
        other.mIsAssert = mIsAssert;
        other.mExpression = mExpression;
    }
    other.mMessage += mMessage;
    // Emptied and no longer an assertion, so this object's destructor writes nothing.
    mMessage.clear();
    mIsAssert = false;
    mExpression = nullptr;
}

// Expands "%_" to the next argument, "%0" to "%9" to a numbered one and "%%" to a percent sign.
// Mistakes in the format are written into the message and raise it to fatal, so the rest of the
// line still comes out.
void XLogger::DoTypeSafeFormat(const char* format, const TypeSafeFormat** args) {
    if (format == nullptr) {
        mRecord.level = kLevelFatal;
        mMessage +=
            "{!!! XLogger& XLogger::operator()(const char* _format, va_list _list): _format == "
            "NULL !!!}";
        return;
    }
    int counter = 0;
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            mMessage += *p++;
            continue;
        }
        // At worst this reads the terminator, because *p is not the end of the text.
        char next = p[1];
        if (next == '_' || (next >= '0' && next <= '9')) {
            int slot = next == '_' ? counter : next - '0';
            // Numbered slots advance the counter too. With arguments a and b, "%0 %_" gives "a b",
            // but "%1 %_" gives "b b".
            ++counter;
            p += 2;
            // Slots without an argument are null, and an eleventh "%_" asks for slot 10, outside
            // the array; both end in the error text below.
            const TypeSafeFormat* arg = (slot >= 0 && slot < kArgSlots) ? args[slot] : nullptr;
            if (arg == nullptr) {
                appendSlotError(mMessage, slot, "] == NULL !!!}");
                mRecord.level = kLevelFatal;
            } else if (arg->ToString() == nullptr) {
                appendSlotError(mMessage, slot, "]->ToString() == NULL !!!}");
                mRecord.level = kLevelFatal;
            } else {
                mMessage += arg->ToString();
            }
        } else if (next == '%') {
            mMessage += '%';
            p += 2;
        } else {
            // Only the '%' is consumed; the next character is read again as text.
            mMessage += "{!!! void XLogger::DoTypeSafeFormat: %";
            // A '%' at the very end has no next character, and the terminator must not enter the
            // message.
            if (next != '\0')
                mMessage += next;
            mMessage += " not fit mode !!!}";
            mRecord.level = kLevelFatal;
            p += 1;
        }
    }
}

// The level is tested once, here. The exit line therefore appears exactly when the entry line did,
// even if the level changes in between.
XLogScope::XLogScope(int level, const char* tag, const char* name, const char* file,
                     const char* func, int line, const char* entryText)
    : mEnable(level >= XLogGetLevel()) {
    mName[0] = '\0';
    if (!mEnable)
        return;
    mRecord.level = level;
    mRecord.tag = tag ? tag : "";
    mRecord.filename = file ? file : "";
    mRecord.func_name = func ? func : "";
    mRecord.line = line;
    if (name != nullptr) {
        // The name is copied because the exit line needs it again later. It is cut at 127
        // characters, and strncpy adds no terminator to a cut name.
        std::strncpy(mName, name, sizeof(mName) - 1);
        mName[sizeof(mName) - 1] = '\0';
    }
    mRecord.timeval = XLogCurrentTime();
    mEntryMs = nowMilliseconds();
    char text[kScopeBuffer];
    std::snprintf(text, sizeof(text), "-> %s %s", mName, entryText ? entryText : "");
    XLogWrite(&mRecord, text);
}

XLogScope::~XLogScope() {
    if (!mEnable)
        return;
    // The elapsed time comes from the monotonic library clock, so a change of
    // the wall clock cannot make it negative.
    long elapsed = static_cast<long>(nowMilliseconds() - mEntryMs);
    mRecord.timeval = XLogCurrentTime();
    // The entry line filled these in; resetting them makes XLogWrite look up the thread that
    // closes the scope.
    mRecord.pid = mRecord.tid = mRecord.maintid = -1;
    char text[kScopeBuffer];
    std::snprintf(text, sizeof(text), "<- %s +%ld, %s", mName, elapsed, mExtra.c_str());
    XLogWrite(&mRecord, text);
}

std::string XLogServerText(const void* bytes, size_t length) {
    static const size_t kLimit = 512;
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    if (bytes == nullptr)
        return text;
    const auto* p = static_cast<const unsigned char*>(bytes);
    // The limit counts input bytes, not output: a control byte grows to four characters, so 512 of
    // them give 2048 before the "...".
    size_t used = std::min(length, kLimit);
    text.reserve(used + 8);
    for (size_t i = 0; i < used; ++i) {
        unsigned char c = p[i];
        // A line feed (0x0A) becomes \x0a, so the text cannot break the log line. Bytes from 0x80
        // up pass unchanged, which keeps UTF-8 readable.
        if (c < 0x20 || c == 0x7f) {
            text += "\\x";
            text += kHex[c >> 4];
            text += kHex[c & 0x0F];
        } else {
            text += static_cast<char>(c);
        }
    }
    if (length > kLimit)
        text += "...";
    return text;
}
