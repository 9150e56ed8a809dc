#pragma once

// A KELTO user who writes instant messages one after another, as fast as the
// peer takes them, on a thread of its own: a test ends an application in the
// middle of the stream and counts what reached it. Message i carries the
// message id "burst-<i>" and the text i. Each write is recorded with whether
// it reached an application (the test's one): what KELTO counts as delivered.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "peers/kelto/kelto_peer.h"

namespace taliq::peer::kelto {

// Has a writer write in rounds of `round` writes that reached the
// application, each begun once the reader has taken all of the one before.
// Unpaced, a reader starved of the CPU leaves the writer to make all its
// writes before it gets far, and a test that pumps the reader's queue until
// it is empty never sees its count in between.
struct BurstPace {
    // How many of the writes the reader has taken so far; any thread.
    std::function<std::size_t()> taken;
    std::size_t round = 1000;
};

class BurstWriter {
public:
    // Starts writing at once; stops by itself after `limit` writes. Paced
    // when `pace` has a count of what was taken.
    explicit BurstWriter(KeltoPeer& peer, std::size_t limit = 200000, BurstPace pace = {});
    // Finishes.
    ~BurstWriter();

    BurstWriter(const BurstWriter&) = delete;
    BurstWriter& operator=(const BurstWriter&) = delete;

    // Until `count` writes reached an application; false after `bound` (or
    // when the writer stopped first).
    bool WaitForReached(std::size_t count, std::chrono::milliseconds bound);
    // Until `count` writes reached none; false as WaitForReached.
    bool WaitForUnreached(std::size_t count, std::chrono::milliseconds bound);
    // Stops writing and joins the thread. Idempotent.
    void Finish();

    // After Finish. The numbers of the messages that reached an application,
    // in the order they were written.
    std::vector<std::uint64_t> Reached() const;
    // Writes that reached an application after one that reached none.
    std::size_t ReachedAfterUnreached() const;
    std::size_t Unreached() const;

    static std::string MessageId(std::uint64_t number);
    // The number of a burst's message id; none for another id.
    static std::optional<std::uint64_t> Number(const std::string& message_id);

private:
    void Run(std::size_t limit);
    // At the end of a round, waits until the reader has taken it all; false
    // when stopped meanwhile.
    bool WaitForReader();

    KeltoPeer& peer_;
    const BurstPace pace_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool ended_ = false;
    std::vector<std::uint64_t> reached_;
    std::size_t unreached_ = 0;
    std::size_t reached_after_unreached_ = 0;
    std::thread thread_;
};

// "" when `received` holds the numbers of `written` in the same order;
// otherwise how they differ first (a number lost, doubled or out of order).
std::string CompareBurst(const std::vector<std::uint64_t>& received,
                         const std::vector<std::uint64_t>& written);

}  // namespace taliq::peer::kelto
