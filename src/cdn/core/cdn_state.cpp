/*
 * Keeps one process-wide state object behind small accessor functions. The two flags are atomics
 * that can be read without waiting, while the root and the access records share one mutex and are
 * handed out as copies.
 */
#include "cdn/core/cdn_state.h"

#include <atomic>
#include <mutex>

namespace pbc::cdn {
namespace {

struct State {
    std::atomic<bool> inited{false};
    std::atomic<bool> stopping{true};
    std::mutex mutex;
    std::string root;
    CdnInfo slots[kCdnInfoSlots];
};

// Never destroyed: library threads may still read it while the process exits.
State& state() {
    static State* instance = new State();
    return *instance;
}

}  // namespace

bool isInited() {
    return state().inited.load();
}
void setInited(bool inited) {
    state().inited.store(inited);
}
bool isStopping() {
    return state().stopping.load();
}
void setStopping(bool stopping) {
    state().stopping.store(stopping);
}

std::string rootFolder() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().root;
}

void setRootFolder(const std::string& root) {
    std::lock_guard<std::mutex> lock(state().mutex);
    state().root = root.substr(0, kMaxRootLength);
}

CdnInfo getCdnInfo(int slot) {
    if (slot < 1 || slot > kCdnInfoSlots)
        return CdnInfo();
    // The returned copy is made before the lock is released. Slot numbers start at 1, so slot 4 is
    // slots[3].
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().slots[slot - 1];
}

void setCdnInfo(int slot, const CdnInfo& info) {
    if (slot < 1 || slot > kCdnInfoSlots)
        return;
    // Copied before locking, so the lock is held just for the move.
    CdnInfo copy = info;
    std::lock_guard<std::mutex> lock(state().mutex);
    state().slots[slot - 1] = std::move(copy);
}

int cdnInfoSlotForFileType(int32_t fileType) {
    return (fileType == 10001 || fileType == 10002) ? 2 : 1;
}

}  // namespace pbc::cdn
