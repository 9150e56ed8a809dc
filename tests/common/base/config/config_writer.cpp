// Writes `count` keys "<prefix>.<n>" into a settings file through one store
// that never loads in between, as a program that keeps its store does.
#include <cstdlib>
#include <string>

#include "common/base/config/config_storage.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        return 2;
    }
    const std::string prefix = argv[2];
    const int count = std::atoi(argv[3]);
    taliq::base::ConfigStorage store(argv[1]);
    for (int i = 0; i < count; ++i) {
        store.Set(prefix + "." + std::to_string(i), prefix + "-" + std::to_string(i));
    }
    return 0;
}
