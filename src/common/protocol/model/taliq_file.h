#pragma once

#include <cstdint>
#include <string>

namespace taliq::model {

// The one attachment a Taliq message can carry. A plain record, made with
// make_shared and held by shared pointer.
struct TaliqFile {
    // Held in 32 bits; the value decides the content type of the message that
    // carries the file.
    enum Type : std::int32_t {
        kUrlImage = 0,  // picture reached by a plain URL
        kCdnImage = 1,  // picture on the CDN
        kCdnFile = 2,   // other file on the CDN
        kBrelFile = 3,  // large file on the Brel service
    };

    Type type = kUrlImage;
    // File id on the CDN or Brel service; the URL for kUrlImage.
    std::string id;
    std::string name;
    // Key of the content's encryption as the file service gives it (bytes).
    std::string aesKey;
    std::uint64_t size = 0;
    // As received; not read when sending.
    bool isHd = false;
};

}  // namespace taliq::model
