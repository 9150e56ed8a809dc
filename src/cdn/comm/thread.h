#pragma once

// A Thread shares one run record with the thread it runs: each Thread object
// and the running thread hold it by count, and the last holder frees it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "cdn/comm/spinlock.h"

class Runnable {
public:
    virtual ~Runnable() {}
    virtual void run() = 0;
};

class RunnableFunctor : public Runnable {
public:
    explicit RunnableFunctor(void (*func)()) : mFunc([func] { func(); }) {}
    RunnableFunctor(void (*func)(void*), void* arg) : mFunc([func, arg] { func(arg); }) {}
    explicit RunnableFunctor(std::function<void()> func) : mFunc(std::move(func)) {}
    void run() override {
        if (mFunc)
            mFunc();
    }

private:
    std::function<void()> mFunc;
};

struct RunnableReference;

class Thread {
public:
    static constexpr int kErrorDeadlock = 35;  // joining itself
    static constexpr int kErrorBusy = 16;      // the previous run is still being joined

    explicit Thread(Runnable* runnable);
    Thread(void (*func)(void*), void* arg);
    explicit Thread(std::function<void()> func);
    ~Thread();
    Thread(const Thread& other);
    Thread& operator=(const Thread&) = delete;

    int start();
    int join() const;
    // The kernel id of the running (or last) thread; 0 before the first start.
    int64_t tid() const;
    bool isruning() const;
    // A join waits for this run, or this run was joined.
    bool isjoined() const;

private:
    RunnableReference* m_runableref;
};
