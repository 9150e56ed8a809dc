/*
 * Regroups the bits of the bytes into six-bit values and maps each to a Base64 character.
 */
#include "common/protocol/base64.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/transform_width.hpp>

namespace taliq::base {

std::string Base64Encode(const std::string& bytes) {
    using Iterator = boost::archive::iterators::base64_from_binary<
        boost::archive::iterators::transform_width<std::string::const_iterator, 6, 8>>;
    // One byte 0x4D gives "TQ": zero bits fill up the last group.
    return std::string(Iterator(bytes.begin()), Iterator(bytes.end()));
}

}  // namespace taliq::base
