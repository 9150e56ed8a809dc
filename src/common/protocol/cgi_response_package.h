#pragma once

#include <cstdint>
#include <string>

namespace taliq::protocol {

// The outcome of one cgi call as the cgi session hands it to its caller. The
// data of a derived package is meaningful only when `error_code` is 0.
struct CgiResponsePackage {
    virtual ~CgiResponsePackage() = default;

    // The answer's "Error-Code" header; decoders never touch it.
    std::int32_t error_code = 0;
    std::string error_message;
};

}  // namespace taliq::protocol
