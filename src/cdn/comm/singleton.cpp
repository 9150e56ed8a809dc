/*
 * Keeps a process-wide, mutex-guarded list that takes ownership of each info object handed in and
 * counts them; entries are not removed.
 */
#include "cdn/comm/singleton.h"

#include <vector>

namespace design_patterns {
namespace {

struct Registry {
    std::mutex mutex;
    std::vector<std::unique_ptr<SingletonInfo>> infos;
};

Registry& registry() {
    // Never deleted, so it stays usable while other statics are being destroyed.
    static Registry* instance = new Registry();
    return *instance;
}

}  // namespace

void SingletonHelper::AddSingletonInfo(std::unique_ptr<SingletonInfo> info) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.infos.push_back(std::move(info));
}

size_t SingletonHelper::SingletonCount() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.infos.size();
}

}  // namespace design_patterns
