/*
 * Drives the field decoder and the response parsers with one arbitrary input. It first cuts the
 * bytes into fields one after another, checking each against the name and value limits, then hands
 * the whole input to each response parser, which must accept any bytes.
 */
#include <cstdlib>

#include "cdn/transport/cdn_field.h"
#include "cdn/transport/cdn_response.h"
#include "fuzz_entries.h"

namespace cdnfuzz {

int fieldDecoderOne(const uint8_t* data, size_t size) {
    CField field;
    for (size_t offset = 0; offset < size;) {
        uint32_t used = field.decodeFromBuffer(data + offset, size - offset);
        // Nothing was decoded, and offset would not move again.
        if (used == 0)
            break;
        if (used > size - offset || field.name().empty() ||
            field.name().size() > static_cast<size_t>(CField::kMaxKeyLength) ||
            field.length() > CField::kMaxValueLength || field.c_str()[field.length()] != '\0') {
            std::abort();
        }
        offset += used;
    }
    (void)getSeqFromBody(data, size);
    CUploadResponse upload;
    CUploadCheckMd5Response md5;
    CUploadCheckFileidResponse fileid;
    CDownloadResponse download;
    // The parsers get a non-null address even for a null input.
    const uint8_t* body = data != nullptr ? data : reinterpret_cast<const uint8_t*>("");
    if (!upload.parseFrom(body, size) || !md5.parseFrom(body, size) ||
        !fileid.parseFrom(body, size) || !download.parseFrom(body, size)) {
        std::abort();
    }
    return 0;
}

}  // namespace cdnfuzz
