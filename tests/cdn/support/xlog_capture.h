#pragma once

// Captures the CDN library's log lines through its output hook, and drives its
// clock by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cdn/comm/tickcount.h"
#include "cdn/comm/xlogger.h"

namespace cdntest {

struct CapturedLine {
    int level = 0;
    std::string tag;
    std::string file;
    int line = 0;
    int64_t pid = 0;
    int64_t tid = 0;
    int64_t maintid = 0;
    std::string text;
};

class XLogCapture {
public:
    // Never destroyed: library threads may still log while the process exits.
    static XLogCapture& instance() {
        static XLogCapture* capture = new XLogCapture();
        return *capture;
    }

    void start(int level) {
        clear();
        XLogSetLevel(level);
        XLogSetOutputHook(&XLogCapture::hook);
    }
    void stop() {
        release();
        XLogSetOutputHook(nullptr);
        XLogSetLevel(kLevelNone);
    }
    // The next line that contains `part` holds the thread that logs it, in
    // the middle of what it does, until release().
    void holdAt(const std::string& part) {
        std::lock_guard<std::mutex> lock(mMutex);
        mHoldAt = part;
        mHeld = false;
        mReleased = false;
    }
    bool waitForHeld(int timeoutMs) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [this] { return mHeld; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mMutex);
        mHoldAt.clear();
        mReleased = true;
        mChanged.notify_all();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.clear();
    }
    std::vector<CapturedLine> lines() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> result;
        for (const auto& line : lines())
            result.push_back(line.text);
        return result;
    }
    // Lines whose text contains `part`.
    std::vector<CapturedLine> matching(const std::string& part) {
        std::vector<CapturedLine> result;
        for (const auto& line : lines()) {
            if (line.text.find(part) != std::string::npos)
                result.push_back(line);
        }
        return result;
    }
    size_t count(const std::string& part) { return matching(part).size(); }

private:
    static int hook(const XLogRecord* record, const char* text) {
        CapturedLine line;
        if (record != nullptr) {
            line.level = record->level;
            line.tag = record->tag ? record->tag : "";
            line.file = record->filename ? record->filename : "";
            line.line = record->line;
            line.pid = record->pid;
            line.tid = record->tid;
            line.maintid = record->maintid;
        }
        line.text = text ? text : "";
        XLogCapture& self = instance();
        std::unique_lock<std::mutex> lock(self.mMutex);
        bool hold = !self.mHoldAt.empty() && line.text.find(self.mHoldAt) != std::string::npos;
        self.mLines.push_back(std::move(line));
        if (hold) {
            self.mHoldAt.clear();
            self.mHeld = true;
            self.mChanged.notify_all();
            self.mChanged.wait(lock, [&self] { return self.mReleased; });
        }
        return 0;
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<CapturedLine> mLines;
    std::string mHoldAt;
    bool mHeld = false;
    bool mReleased = false;
};

// A clock that moves only when a test moves it. It starts where the clock
// reads (never before its own last reading), and once uninstalled the library's clock never reads less than the
// manual one last did: the library's timers keep the times they last fired,
// and a clock that went back would hold them until the real one caught up
// (minutes on a machine that has just booted).
class ManualClock {
public:
    static void install() { install(afterwards()); }
    static void install(int64_t start) {
        sNow.store(start);
        setCdnClockSource(&ManualClock::now);
    }
    static void uninstall() { setCdnClockSource(&ManualClock::afterwards); }
    static void advance(int64_t milliseconds) { sNow.fetch_add(milliseconds); }
    static int64_t now() { return sNow.load(); }

private:
    static int64_t steadyNow() {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    static int64_t afterwards() { return std::max(steadyNow(), sNow.load()); }

    static inline std::atomic<int64_t> sNow{0};
};

// A fixture that captures every line at `level` and up and restores the
// library's defaults afterwards.
class CdnLogTest : public ::testing::Test {
protected:
    void SetUp() override { XLogCapture::instance().start(captureLevel()); }
    void TearDown() override {
        XLogCapture::instance().stop();
        ManualClock::uninstall();
    }
    virtual int captureLevel() const { return kLevelAll; }
    XLogCapture& log() { return XLogCapture::instance(); }
};

}  // namespace cdntest
