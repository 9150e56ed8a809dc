/*
 * Runs the maker for each slot's next run on a small pool of workers and hands the result over
 * when the slot asks for it. start() puts one shared job in both the slot map and the queue. A
 * worker or take(), whichever first sets the claimed flag under mMutex, makes the pack. The maker
 * itself runs with the mutex released.
 */
#include "cdn/media/pack_ahead.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

CPackAhead::CPackAhead(Maker maker, int workers)
    : mMaker(std::move(maker)), mWorkerLimit(std::max(1, workers)) {}

CPackAhead::~CPackAhead() {
    stop();
}

void CPackAhead::start(int32_t slot, int32_t first, int32_t count) {
    auto job = std::make_shared<Job>();
    job->first = first;
    job->count = count;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
            return;
        std::shared_ptr<Job>& held = mSlots[slot];
        if (held)
            held->claimed = true;  // dropped: a worker that has not begun skips it
        held = job;
        mQueue.push_back(job);
        // A thread is added only when queued jobs outnumber idle workers: with 2 workers, 1 busy
        // and 2 jobs queued, idle is 1, so a third starts if the limit allows.
        int idle = static_cast<int>(mWorkers.size()) - mBusy;
        if (static_cast<int>(mWorkers.size()) < mWorkerLimit &&
            idle < static_cast<int>(mQueue.size())) {
            try {
                mWorkers.emplace_back(&CPackAhead::work, this);
            } catch (const std::system_error&) {
                // No thread to be had: take() makes the pack itself.
            }
        }
    }
    mQueued.notify_one();
}

bool CPackAhead::take(int32_t slot, int32_t first, int32_t count, MadePack& out) {
    std::unique_lock<std::mutex> lock(mMutex);
    auto it = mSlots.find(slot);
    if (it == mSlots.end())
        return false;
    std::shared_ptr<Job> job = it->second;
    mSlots.erase(it);
    if (job->first != first || job->count != count) {
        // Another run than foreseen: a worker that has not begun skips it.
        job->claimed = true;
        return false;
    }
    // Claiming a job that is still queued makes the worker that pops it later skip it, so the pack
    // is made once.
    if (!job->claimed) {
        job->claimed = true;
        lock.unlock();
        out = mMaker(first, count);
        return true;
    }
    // A claimed job found in a slot belongs to a worker, because start() claims only jobs it
    // replaces.
    mMade.wait(lock, [&] { return job->done; });
    out = std::move(job->made);
    return true;
}

void CPackAhead::stop() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        mSlots.clear();
        mQueue.clear();
        // Swapped out so the joins run without the mutex, which workers need to finish; a repeated
        // call finds no threads left.
        workers.swap(mWorkers);
    }
    mQueued.notify_all();
    for (auto& worker : workers)
        worker.join();
}

bool CPackAhead::stopping() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mStopping;
}

void CPackAhead::work() {
    ::pthread_setname_np(::pthread_self(), "cdn-pack-ahead");
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mQueued.wait(lock, [this] { return mStopping || !mQueue.empty(); });
        if (mStopping)
            return;
        std::shared_ptr<Job> job = mQueue.front();
        mQueue.pop_front();
        if (job->claimed)
            continue;
        job->claimed = true;
        ++mBusy;
        lock.unlock();
        MadePack made = mMaker(job->first, job->count);
        lock.lock();
        --mBusy;
        job->made = std::move(made);
        job->done = true;
        mMade.notify_all();
    }
}
