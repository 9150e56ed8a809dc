/*
 * Builds the protobuf bodies for creating a file and for asking for a download URL, and reads the
 * answers to both. Requests are serialized bare, while answers come inside a wrapper message.
 * Encoders accept a null package; decoders refuse one.
 */
#include "common/protocol/brel_package.h"

#include "common/protocol/cgi/pb/brel.pb.h"
#include "common/protocol/protobuf_support.h"

namespace taliq::protocol {

std::string EncodeQueryBrelUploadConfigRequestPackage(
    const std::shared_ptr<QueryBrelUploadConfigRequestPackage>& package) {
    brel::tq_BrelCreateFileReq request;
    // A null package still gives a body, made from a message with no field set.
    if (!package) {
        return request.SerializeAsString();
    }
    request.set_pass(package->pass);
    // The wire field is 32 bits wide: the low 32 bits travel.
    request.set_size(static_cast<std::uint32_t>(package->size & 0xFFFFFFFFu));
    request.set_md5(package->md5);
    request.set_sha(package->sha);
    // Fixed for every upload, like the file type and store flag below.
    request.set_type("direct");
    request.set_appid("2");
    request.set_userpath(package->userpath);
    request.set_filetype(brel::FILETYPE_FILE);
    request.set_use_tqbrelstore(true);
    return request.SerializeAsString();
}

std::string EncodeFetchBrelDownloadUrlRequestPackage(
    const std::shared_ptr<FetchBrelDownloadUrlRequestPackage>& package) {
    brel::tq_BrelDownUrlReq request;
    if (!package) {
        return request.SerializeAsString();
    }
    request.set_mailid(package->mailid);
    request.set_filename(package->filename);
    request.set_use_tqbrelstore(true);
    return request.SerializeAsString();
}

bool DecodeQueryBrelUploadConfigResponsePackage(
    const std::string& body, const std::shared_ptr<QueryBrelUploadConfigResponsePackage>& package) {
    brel::tq_BrelCreateFileRsp_Wrapper wrapper;
    // The null test comes first, so nothing is parsed without a target; a failed parse leaves the
    // package as it was.
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    // A wrapper without data reads as the default message, so the strings become empty and the
    // result is still true.
    const brel::tq_BrelCreateFileRsp& data = wrapper.data();
    package->ip = data.ip();
    package->mailid = data.mailid();
    package->key = data.key();
    return true;
}

bool DecodeFetchBrelDownloadUrlResponsePackage(
    const std::string& body, const std::shared_ptr<FetchBrelDownloadUrlResponsePackage>& package) {
    brel::tq_BrelDownUrlRsp_Wrapper wrapper;
    if (!package || !ParseWholeMessage(wrapper, body)) {
        return false;
    }
    const brel::tq_BrelDownUrlRsp& data = wrapper.data();
    package->url = data.url();
    package->skey = data.skey();
    package->auth_cookie = data.auth_cookie();
    return true;
}

}  // namespace taliq::protocol
