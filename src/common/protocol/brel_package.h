#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/protocol/cgi_response_package.h"

namespace taliq::protocol {

// Filled by the large-file uploader for "tq_brelcreate".
struct QueryBrelUploadConfigRequestPackage {
    // The file's name (last element of its path), not a password.
    std::string pass;
    // The whole local path.
    std::string userpath;
    // Raw digests of the content: 16 and 20 bytes.
    std::string md5;
    std::string sha;
    // Only the low 32 bits travel; the uploader refuses larger files.
    std::uint64_t size = 0;
};

// Filled by the large-file downloader for "tq_brel_down_url".
struct FetchBrelDownloadUrlRequestPackage {
    std::string mailid;
    // File name of the local download target.
    std::string filename;
};

struct QueryBrelUploadConfigResponsePackage : CgiResponsePackage {
    // Server that takes the upload packets.
    std::string ip;
    // Id of the new file.
    std::string mailid;
    // Upload key as hexadecimal text.
    std::string key;
};

struct FetchBrelDownloadUrlResponsePackage : CgiResponsePackage {
    std::string url;
    std::string skey;
    // Value of the download's "Cookie" header.
    std::string auth_cookie;
};

std::string EncodeQueryBrelUploadConfigRequestPackage(
    const std::shared_ptr<QueryBrelUploadConfigRequestPackage>& package);
std::string EncodeFetchBrelDownloadUrlRequestPackage(
    const std::shared_ptr<FetchBrelDownloadUrlRequestPackage>& package);

bool DecodeQueryBrelUploadConfigResponsePackage(
    const std::string& body, const std::shared_ptr<QueryBrelUploadConfigResponsePackage>& package);
bool DecodeFetchBrelDownloadUrlResponsePackage(
    const std::string& body, const std::shared_ptr<FetchBrelDownloadUrlResponsePackage>& package);

}  // namespace taliq::protocol
