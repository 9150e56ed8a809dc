/*
 * Extracts the CDN rule from a wrapped protobuf answer, writing to the package only after the body
 * has parsed.
 */
#include "common/protocol/cdn_package.h"

#include "common/protocol/cgi/pb/cdn.pb.h"
#include "common/protocol/protobuf_support.h"

namespace taliq::protocol {

bool DecodeQueryCdnConfigResponsePackage(
    const std::string& body, const std::shared_ptr<QueryCdnConfigResponsePackage>& package) {
    cdn::tq_GetCdnRuleRsp_Wrapper wrapper;
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    package->cdn_rule = wrapper.data().cdndnsrulefuf();
    // Also reached when the rule is absent.
    return true;
}

}  // namespace taliq::protocol
