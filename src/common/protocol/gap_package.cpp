/*
 * Serializes the protobuf body of a bind request, setting the token as its one field.
 */
#include "common/protocol/gap_package.h"

#include "common/protocol/cgi/pb/gap.pb.h"

namespace taliq::protocol {

std::string EncodeBindTokenRequestPackage(std::uint64_t token) {
    gap::tq_BindTokenReq request;
    request.set_token(token);
    return request.SerializeAsString();
}

}  // namespace taliq::protocol
