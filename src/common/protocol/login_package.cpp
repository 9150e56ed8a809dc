/*
 * Builds the protobuf request bodies of the login calls and unpacks their answers into packages
 * the caller owns. An encoder fills a request message and returns its bytes. A decoder parses the
 * body into a local wrapper and copies fields out once that has succeeded, so a failed parse
 * cannot leave a package half filled.
 */
#include "common/protocol/login_package.h"

#include "common/base/system/version.h"
#include "common/protocol/cgi/pb/login.pb.h"
#include "common/protocol/protobuf_support.h"

namespace taliq::protocol {

std::string EncodeLoginRequestPackage(const std::string& client_key) {
    login::tq_LoginReq request;
    request.set_clientkey(client_key);
    return request.SerializeAsString();
}

std::string EncodeRefreshSessionKeyRequestPackage(std::uint64_t vid,
                                                  const std::string& refresh_token) {
    login::tq_RefreshTokenReq request;
    request.set_vid(vid);
    request.set_refresh_token(refresh_token);
    // Read afresh each time: the service sends its version, the wizard its own.
    request.set_version(base::GetModuleVersion());
    return request.SerializeAsString();
}

bool DecodeLoginResponsePackage(const std::string& body,
                                const std::shared_ptr<LoginResponsePackage>& package) {
    login::tq_LoginRsp_Wrapper wrapper;
    // The null test comes first, so a missing package is refused without parsing and looks to the
    // caller just like a bad body.
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    const login::tq_LoginRsp& data = wrapper.data();
    package->vid = data.vid();
    package->skey = data.skey();
    package->refresh_token = data.refresh_token();
    return true;
}

bool DecodeRefreshSessionKeyResponsePackage(
    const std::string& body, const std::shared_ptr<RefreshSessionKeyResponsePackage>& package) {
    login::tq_RefreshTokenRsp_Wrapper wrapper;
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    package->skey = wrapper.data().skey();
    return true;
}

bool DecodeQueryActivatedUserResponsePackage(
    const std::string& body, const std::shared_ptr<QueryActivatedUserResponsePackage>& package) {
    login::tq_GetTqLoginNumRsp_Wrapper wrapper;
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    // `num` is overwritten but `keltoids` is appended to, so decoding a two-entry answer twice
    // into one package leaves four entries. Pass a fresh package per answer.
    const login::tq_GetTqLoginNumRsp& data = wrapper.data();
    package->num = data.num();
    package->keltoids.insert(package->keltoids.end(), data.keltoid().begin(), data.keltoid().end());
    return true;
}

}  // namespace taliq::protocol
