#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/protocol/cgi_response_package.h"

namespace taliq::protocol {

// "tq_upload_img"
struct UploadAvatarResponsePackage : CgiResponsePackage {
    // Where the server stored the picture.
    std::string url;
};

// "tq_sync_contacts"
std::string EncodeSyncContactsRequestPackage(const std::string& client_key);
// "tq_upload_img"; `img_size` is the byte length of `image`.
std::string EncodeUploadAvatarRequestPackage(const std::string& account,
                                             const std::string& image_name,
                                             const std::string& image);
// "tq_syn_img": pairs of (account, picture URL), in order.
std::string EncodeSyncAvatarListRequestPackage(
    const std::vector<std::pair<std::string, std::string>>& avatars);
// "tq_report_online"
std::string EncodeReportOnlineStatusRequestPackage(const std::vector<std::string>& accounts);

bool DecodeUploadAvatarResponsePackage(const std::string& body,
                                       const std::shared_ptr<UploadAvatarResponsePackage>& package);

}  // namespace taliq::protocol
