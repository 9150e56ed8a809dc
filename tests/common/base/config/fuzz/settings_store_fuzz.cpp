// The settings store: the input is the settings file's content. A value set
// afterwards is read back by a second store, or the save failed and the file
// stayed as it was.
#include <fstream>
#include <iterator>
#include <string>

#include "common/base/config/config_storage.h"
#include "fuzz_file.h"
#include "support/fuzz_entry.h"

namespace taliq::fuzz {

namespace {

std::string Content(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int settingsStoreOne(const uint8_t* data, size_t size) {
    const auto path = FreshFuzzFile("Config.cfg");
    WriteFuzzFile(path, data, size);
    const std::string before = Content(path);
    base::ConfigStorage store(path);
    const std::string version = store.Get("Org.Version");
    store.Get("Vid");
    store.Set("Fuzz.Key", "value");
    base::ConfigStorage again(path);
    if (again.Get("Fuzz.Key") == "value") {
        Require(again.Get("Org.Version") == version, "a save lost another key's value");
    } else {
        Require(Content(path) == before, "a failed save changed the file");
    }
    return 0;
}

}  // namespace taliq::fuzz
