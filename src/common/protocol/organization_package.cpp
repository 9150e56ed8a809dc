/*
 * Builds the request bodies for contacts, avatars and online status, and reads the answer to an
 * avatar upload. The encoders copy their arguments into a protobuf message without checking them,
 * and an empty list simply yields a request with no entries. The upload decoder parses into a
 * local wrapper before it touches the package.
 */
#include "common/protocol/organization_package.h"

#include "common/protocol/cgi/pb/organization.pb.h"
#include "common/protocol/protobuf_support.h"

namespace taliq::protocol {

std::string EncodeSyncContactsRequestPackage(const std::string& client_key) {
    organization::tq_SyncContactsReq request;
    request.set_clientkey(client_key);
    return request.SerializeAsString();
}

std::string EncodeUploadAvatarRequestPackage(const std::string& account,
                                             const std::string& image_name,
                                             const std::string& image) {
    organization::tq_UploadHeadImgReq request;
    request.set_img_name(image_name);
    // The picture's raw bytes are held in a std::string, so zero bytes inside it are kept and
    // size() counts them.
    request.set_img_data(image);
    // The wire field is 32 bits wide; a picture is far smaller.
    request.set_img_size(static_cast<std::uint32_t>(image.size()));
    request.set_kelto_id(account);
    return request.SerializeAsString();
}

std::string EncodeSyncAvatarListRequestPackage(
    const std::vector<std::pair<std::string, std::string>>& avatars) {
    organization::tq_SynImgListReq request;
    // One entry is added per pair, so an account listed twice is sent twice. The returned item
    // pointer belongs to the request and must not be deleted.
    for (const auto& [account, url] : avatars) {
        organization::tq_SynImgItem* item = request.add_syn_list();
        item->set_kelto_id(account);
        item->set_img_url(url);
    }
    return request.SerializeAsString();
}

std::string EncodeReportOnlineStatusRequestPackage(const std::vector<std::string>& accounts) {
    organization::tq_ReportOnlineStatReq request;
    for (const std::string& account : accounts) {
        request.add_online_userids(account);
    }
    return request.SerializeAsString();
}

bool DecodeUploadAvatarResponsePackage(
    const std::string& body, const std::shared_ptr<UploadAvatarResponsePackage>& package) {
    organization::tq_UploadHeadImgRsp_Wrapper wrapper;
    // A null package returns false before any parsing, the same result as a malformed body.
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    package->url = wrapper.data().url();
    return true;
}

}  // namespace taliq::protocol
