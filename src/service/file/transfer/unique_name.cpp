/*
 * Makes random names: a UUID for text keys, and mkdtemp for folders, which picks and creates the
 * name in one step so two callers cannot get the same folder.
 */
#include "service/file/transfer/unique_name.h"

#include <stdlib.h>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <vector>

#include "platform/temp_file/temp_file.h"

namespace taliq::logic {

std::string MakeUuidText() {
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::filesystem::path CreateUniqueFolder(const std::filesystem::path& parent,
                                         std::error_code& error) {
    platform::CreatePrivateFolders(parent, error);
    // A parent that could not be created is reported by mkdtemp, which fails when the parent is
    // missing.
    error.clear();
    std::string pattern = (parent / "XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated buffer.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        error.assign(errno, std::generic_category());
        return {};
    }
    error.clear();
    return std::filesystem::path(name.data());
}

}  // namespace taliq::logic
