#include <cstdlib>

#include "cdn/transport/http_parser.h"
#include "fuzz_entries.h"

namespace cdnfuzz {

// The first byte chooses the chunk size the rest is fed in, as reads would
// split it; every response cut out must stay within the limits.
int httpParserOne(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t chunk = static_cast<size_t>(data[0]) + 1;
    CHttpParser parser;
    for (size_t offset = 1; offset < size; offset += chunk) {
        size_t part = std::min(chunk, size - offset);
        parser.appendData(data + offset, part);
        while (auto pack = parser.readHttpResp()) {
            if (pack->mBody.length() > static_cast<uint32_t>(CHttpParser::kMaxContentLength)) {
                std::abort();
            }
        }
        if (parser.length() < 0 || parser.position() > parser.length() ||
            parser.length() > parser.capacity()) {
            std::abort();
        }
        if (parser.hasProtocolError())
            parser.reset();
    }
    return 0;
}

}  // namespace cdnfuzz
