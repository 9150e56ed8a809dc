/*
 * Turns a name from a message into a single path component and joins it to a newly made folder.
 * The folder comes first, so a failure there returns an empty path before the name is looked at.
 */
#include "service/file/receiving/download_target.h"

#include "common/base/system/text.h"
#include "service/file/transfer/unique_name.h"

namespace taliq::logic {

std::string SafeDownloadName(std::string_view name) {
    std::size_t separator = name.find_last_of("/\\");
    if (separator != std::string_view::npos) {
        name.remove_prefix(separator + 1);
    }
    std::string safe(name);
    if (safe.size() > kMaxDownloadNameBytes) {
        // safe[cut] is the first byte to be dropped. With a three-byte character at bytes 199 to
        // 201, cut steps back from 200 to 199 and the whole character goes.
        std::size_t cut = kMaxDownloadNameBytes;
        // Not inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) {
            --cut;
        }
        safe.resize(cut);
    }
    if (safe.empty() || safe == "." || safe == ".." || base::HoldsNameControlCharacter(safe)) {
        return kDefaultDownloadName;
    }
    return safe;
}

std::filesystem::path MakeDownloadTarget(const std::filesystem::path& download_dir,
                                         std::string_view name, std::error_code& error) {
    std::filesystem::path folder = CreateUniqueFolder(download_dir, error);
    if (error) {
        return {};
    }
    return folder / SafeDownloadName(name);
}

}  // namespace taliq::logic
