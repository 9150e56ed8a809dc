#pragma once

// Copies an attachment out of the KELTO server's file store,
// <install>/Files/Common/<first two characters of the id>/<id>.dat.
//
// The id comes from a KELTO message, so it is outside input: only the store's
// alphabet (letters, digits, '-' and '_'; 2 to 64 characters) is accepted, and
// the resolved source must lie under <install>/Files/Common; anything else is
// refused before the store is touched. The copy is written to a partial file
// of its own and renamed when complete, so no reader ever sees half a copy; a
// copy already in place is reused only when its size and modification time
// match the source.

#include <filesystem>
#include <string>
#include <string_view>

namespace taliq::model {
struct KeltoFile;
}

namespace taliq::logic {

class DirectFileFetcher {
public:
    explicit DirectFileFetcher(std::filesystem::path install_dir);

    static bool IsValidFileId(std::u16string_view file_id);
    // <install>/Files/Common/<first two>/<id>.dat, for a valid id.
    std::filesystem::path SourcePath(const std::string& file_id) const;

    // True when `target` now holds a whole copy of the stored file.
    bool Fetch(const model::KeltoFile& file, const std::filesystem::path& target);

private:
    const std::filesystem::path install_dir_;
};

}  // namespace taliq::logic
