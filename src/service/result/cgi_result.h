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
// session never gives) counts as an answer that did not decode.
// The one success rule of a cgi call: transfer result 0, HTTP status 200 and
// a package whose error code is 0.
bool CgiSucceeded(const std::shared_ptr<network::Response>& response,
                  const std::shared_ptr<protocol::CgiResponsePackage>& package);

std::shared_ptr<Result> MakeCgiResult(const std::shared_ptr<network::Response>& response,
                                      const std::shared_ptr<protocol::CgiResponsePackage>& package);

}  // namespace taliq::logic
