#pragma once

// Process-wide single instances, made on first use. The fast path reads an
// atomic pointer published after construction, so a reader never sees a
// half-made instance; creation is serialised per type.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

namespace design_patterns {

class SingletonInfo {
public:
    virtual ~SingletonInfo() {}
    virtual const char* name() const = 0;
    virtual const void* instance() const = 0;
};

class SingletonHelper {
public:
    // Appends a record of one made instance to the process-wide list.
    static void AddSingletonInfo(std::unique_ptr<SingletonInfo> info);
    static size_t SingletonCount();

    template <typename T>
    static void DestoryInstanceHelper(T* instance) {
        delete instance;
    }
};

class Singleton {
public:
    template <typename T>
    static T* Instance() {
        return Instance<T>([] { return new T(); });
    }

    template <typename T, typename Creator>
    static T* Instance(Creator creator) {
        Slot<T>& slot = slotOf<T>();
        T* instance = slot.pointer.load(std::memory_order_acquire);
        if (instance != nullptr)
            return instance;
        std::lock_guard<std::mutex> lock(slot.mutex);
        instance = slot.pointer.load(std::memory_order_relaxed);
        if (instance != nullptr)
            return instance;
        SingletonHelper::AddSingletonInfo(std::make_unique<SingletonInfoImpl<T>>(&slot));
        instance = creator();
        slot.holder.reset(instance, &SingletonHelper::DestoryInstanceHelper<T>);
        slot.pointer.store(instance, std::memory_order_release);
        return instance;
    }

private:
    template <typename T>
    struct Slot {
        std::atomic<T*> pointer{nullptr};
        std::shared_ptr<T> holder;
        std::mutex mutex;
    };

    template <typename T>
    class SingletonInfoImpl : public SingletonInfo {
    public:
        explicit SingletonInfoImpl(Slot<T>* slot) : mSlot(slot) {}
        const char* name() const override { return typeid(T).name(); }
        const void* instance() const override {
            return mSlot->pointer.load(std::memory_order_acquire);
        }

    private:
        Slot<T>* mSlot;
    };

    // Never destroyed: instances live until the process ends, also while
    // detached library threads still run during exit.
    template <typename T>
    static Slot<T>& slotOf() {
        static Slot<T>* slot = new Slot<T>();
        return *slot;
    }
};

}  // namespace design_patterns
