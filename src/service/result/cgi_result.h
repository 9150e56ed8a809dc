#pragma once

#include <memory>

namespace taliq::network {
struct Response;
}
namespace taliq::protocol {
struct CgiResponsePackage;
}

namespace taliq::logic {

struct Result;

// The Result of a cgi call: the transport code and HTTP status when the
// transfer failed or the status was not 200, otherwise the package's cgi error
// code as the status code. A 200 answer without a package (which the cgi
// session never gives) counts as an answer that did not decode. Whether a
// call succeeded is network::CgiSucceeded.
std::shared_ptr<Result> MakeCgiResult(const std::shared_ptr<network::Response>& response,
                                      const std::shared_ptr<protocol::CgiResponsePackage>& package);

}  // namespace taliq::logic
