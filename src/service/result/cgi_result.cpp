/*
 * Folds a transport answer and its decoded package into one Result, looking at the transport first
 * so that the package's code counts only after a 200 answer.
 */
#include "service/result/cgi_result.h"

#include "common/network/cgi_session.h"
#include "common/network/response.h"
#include "common/protocol/cgi_response_package.h"
#include "service/result/result.h"

namespace taliq::logic {

std::shared_ptr<Result> MakeCgiResult(const std::shared_ptr<network::Response>& response,
                                      const std::shared_ptr<protocol::CgiResponsePackage>& package) {
    if (!response || response->curl_code != 0 || response->http_status != 200) {
        return MakeNetworkErrorResult(response);
    }
    std::shared_ptr<Result> result = MakeResult();
    // A package code of 0 leaves all four codes at 0, which Succeeded() reads as success.
    result->serverStatus = package ? package->error_code : network::kCgiBodyDecodeError;
    return result;
}

}  // namespace taliq::logic
