#pragma once

// The library's entry functions. Start operations may come from any thread;
// init, uninit and setting rules from one thread at a time. A start that
// returns 0 leads to exactly one completion call, unless the library is
// uninitialised first; a refused start makes no call.

#include <cstdint>

#include "cdn/core/cdn_records.h"

namespace pbc::cdn {

constexpr int32_t kCdnNotInited = -20001;
constexpr int32_t kCdnBadParameters = -20003;
constexpr int32_t kCdnUnavailable = -20004;
constexpr int32_t kCdnNoRuleBytes = -5103216;

int32_t CdnCoreInit(const char* root);
int32_t CdnCoreSetDnsInfo(const uint8_t* bytes, uint32_t length);
int32_t CdnCoreStartC2CUpload(const C2CUploadRequest& request, CdnCallback* callback);
int32_t CdnCoreStartC2CDownload(const C2CDownloadRequest& request, CdnCallback* callback);
int32_t CdnCoreUninit();

class CdnCore {
public:
    static CdnCore* instance();
    int32_t init(const char* root);
    int32_t uninit();
    int32_t setCDNDnsInfo(const uint8_t* bytes, uint32_t length);
    bool isAvaible();
    int32_t start_c2c_upload(const C2CUploadRequest& request, CdnCallback* callback);
    int32_t start_c2c_download(const C2CDownloadRequest& request, CdnCallback* callback);
};

}  // namespace pbc::cdn
