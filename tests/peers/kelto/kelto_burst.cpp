/*
 * Writes numbered messages from a thread of its own and keeps, under one mutex, the numbers that
 * reached an application and the counts of those that did not. The writer signals after each write
 * and once more when it ends, which is what the two waiting calls sleep on. Finish sets the stop
 * flag, wakes the writer and joins it, after which the results no longer change. Message ids and
 * their parser are inverses, so a reader can turn received ids back into numbers and compare them
 * with the written ones.
 */
#include "peers/kelto/kelto_burst.h"

#include <charconv>

namespace taliq::peer::kelto {
namespace {

constexpr const char* kPrefix = "burst-";

}  // namespace

BurstWriter::BurstWriter(KeltoPeer& peer, std::size_t limit, BurstPace pace)
    : peer_(peer), pace_(std::move(pace)) {
    // Started in the body, when the mutex, the counters and the pace are already constructed.
    thread_ = std::thread([this, limit] { Run(limit); });
}

BurstWriter::~BurstWriter() { Finish(); }

void BurstWriter::Run(std::size_t limit) {
    for (std::uint64_t i = 0; i < limit; ++i) {
        if (!WaitForReader()) {
            break;
        }
        // Written without the lock, so that a slow write does not block the waiting calls or
        // Finish.
        const int reached = peer_.Write(
            InstantMessage("alice", "bob", "{burst}", TextContent(std::to_string(i)), MessageId(i)));
        std::lock_guard<std::mutex> lock(mutex_);
        if (reached > 0) {
            reached_.push_back(i);
            // Adds 1 only if some earlier write reached none.
            reached_after_unreached_ += unreached_ > 0;
        } else {
            ++unreached_;
        }
        changed_.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Lets a waiting call give up at once instead of sitting out its bound.
    ended_ = true;
    changed_.notify_all();
}

bool BurstWriter::WaitForReader() {
    std::unique_lock<std::mutex> lock(mutex_);
    // With a round of 1000 the writer pauses at 1000, 2000 and so on until the reader has caught
    // up. A paced round must not be 0. The reader's count is called with the mutex held, so it
    // must not call back into this writer.
    if (pace_.taken && !reached_.empty() && reached_.size() % pace_.round == 0) {
        // The reader's count is the test's own: polled, as nothing signals
        // here when it moves.
        while (!stop_ && pace_.taken() < reached_.size()) {
            changed_.wait_for(lock, std::chrono::milliseconds(1));
        }
    }
    return !stop_;
}

bool BurstWriter::WaitForReached(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An end of the writer also wakes the wait, so the count is checked again to tell success from
    // a writer that stopped short.
    return changed_.wait_for(lock, bound, [&] { return reached_.size() >= count || ended_; }) &&
           reached_.size() >= count;
}

bool BurstWriter::WaitForUnreached(std::size_t count, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return unreached_ >= count || ended_; }) &&
           unreached_ >= count;
}

void BurstWriter::Finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::vector<std::uint64_t> BurstWriter::Reached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reached_;
}

std::size_t BurstWriter::ReachedAfterUnreached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reached_after_unreached_;
}

std::size_t BurstWriter::Unreached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unreached_;
}

std::string BurstWriter::MessageId(std::uint64_t number) { return kPrefix + std::to_string(number); }

std::optional<std::uint64_t> BurstWriter::Number(const std::string& message_id) {
    const std::string prefix = kPrefix;
    if (message_id.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    std::uint64_t number = 0;
    const char* begin = message_id.data() + prefix.size();
    const char* end = message_id.data() + message_id.size();
    const auto [last, error] = std::from_chars(begin, end, number);
    // The whole remainder must be a number: "burst-7" gives 7, while "burst-", "burst-7x" and a
    // value too large for 64 bits give none.
    if (error != std::errc() || last != end || begin == end) {
        return std::nullopt;
    }
    return number;
}

std::string CompareBurst(const std::vector<std::uint64_t>& received,
                         const std::vector<std::uint64_t>& written) {
    const std::string counts = "received " + std::to_string(received.size()) + " of " +
                               std::to_string(written.size()) + " written";
    // The first difference is reported. Received 0, 1, 3 against written 0, 1, 2, 3 gives "at 2
    // got 3 where 2 was written".
    for (std::size_t i = 0; i < received.size() && i < written.size(); ++i) {
        if (received[i] != written[i]) {
            return counts + "; at " + std::to_string(i) + " got " + std::to_string(received[i]) +
                   " where " + std::to_string(written[i]) + " was written";
        }
    }
    if (received.size() != written.size()) {
        // Here the shorter list is a prefix of the longer, so the first extra number names the
        // place: received 0, 1 of 0, 1, 2 is "lost from 2".
        const bool lost = received.size() < written.size();
        return counts + "; " + (lost ? "lost from " : "more than written from ") +
               std::to_string(lost ? written[received.size()] : received[written.size()]);
    }
    return "";
}

}  // namespace taliq::peer::kelto
