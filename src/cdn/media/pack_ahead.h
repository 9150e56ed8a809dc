#pragma once

// Upload packs made ahead of their turn. While a range scene's pack is on the
// wire, the scene's next run (read, encrypted and hashed) is made on a worker,
// so the answer finds the next pack ready instead of waiting for it on the net
// handler thread. What goes on the wire is unchanged: a made pack is used only
// when the scene asks for exactly its blocks; otherwise it is dropped.
//
// start() and take() may be called from any thread (net handler and timer
// threads); the maker runs on the workers, or on the caller of take() when no
// worker has begun the pack yet. stop() waits for the maker calls in progress.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct MadePack {
    std::vector<uint8_t> data;  // empty when making it failed
    std::string md5;
    int32_t error = 0;
};

class CPackAhead {
public:
    typedef std::function<MadePack(int32_t first, int32_t count)> Maker;

    // Up to `workers` threads, started with the first pack asked for.
    CPackAhead(Maker maker, int workers);
    ~CPackAhead();
    CPackAhead(const CPackAhead&) = delete;
    CPackAhead& operator=(const CPackAhead&) = delete;

    // Starts making blocks [first, first + count) for `slot` (one per scene);
    // whatever the slot held is dropped. Nothing after stop().
    void start(int32_t slot, int32_t first, int32_t count);
    // The pack made for `slot` when it holds exactly (first, count), waited for
    // when a worker is still making it, or made here when none has begun. False
    // (and the slot emptied) when the slot holds other blocks or nothing.
    bool take(int32_t slot, int32_t first, int32_t count, MadePack& out);
    // Drops every slot and waits for the packs being made. Idempotent.
    void stop();
    // True from the moment stop() began: no queued pack is begun any more.
    bool stopping();

private:
    struct Job {
        int32_t first = 0;
        int32_t count = 0;
        bool claimed = false;  // a worker or take() is making it
        bool done = false;
        MadePack made;
    };
    void work();

    Maker mMaker;
    int mWorkerLimit;
    std::mutex mMutex;
    std::condition_variable mQueued;  // workers wait here
    std::condition_variable mMade;    // take() waits here
    bool mStopping = false;
    int mBusy = 0;  // maker calls running on workers
    std::map<int32_t, std::shared_ptr<Job>> mSlots;
    std::deque<std::shared_ptr<Job>> mQueue;
    std::vector<std::thread> mWorkers;
};
