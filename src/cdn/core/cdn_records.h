/*
 * Holds plain value records and a callback whose methods have default bodies, so an implementer
 * overrides just what it needs. A download copies its request into its own parameters, so the
 * caller may drop the record once the start returns.
 */
#pragma once

// The records that cross the library's boundary and the completion interface
// its callers implement.

#include <cstdint>
#include <string>

namespace pbc::cdn {

struct C2CUploadRequest {
    std::string fileKey;
    int32_t userValue = 0;
    std::string toUser;
    int32_t timeLimitA = 0;
    int32_t timeLimitB = 0;
    int32_t fileType = 0;
    std::string filePath;
    std::string thumbPath;
    std::string checkFileId;
    std::string aesKey;
    int32_t midimgLength = 0;
};

struct C2CDownloadRequest {
    std::string fileKey;
    // Handed back unread in the download's result, as userText is, so a caller can match a
    // completion to its own data.
    int32_t userValue = 0;
    std::string userText;
    int32_t timeLimitA = 0;
    int32_t timeLimitB = 0;
    int32_t fileType = 0;
    // Length of the decrypted file. A download fails if it is zero or negative, and the server's
    // encrypted size must exceed it by 1 to 16 bytes.
    int32_t fileLength = 0;
    std::string savePath;
    std::string aesKey;
    std::string fileId;
    bool storageMode = false;
    bool statFlag = false;
};

struct CdnUploadResult {
    int32_t errCode = 0;
    std::string fileKey;
    int32_t userValue = 0;
    std::string toUser;
    std::string fileId;
    std::string aesKey;
    std::string fileMd5;
    std::string reportLine;
    int32_t fileLength = 0;
    int32_t midimgLength = 0;
    int32_t thumbLength = 0;
    int32_t existSource = 0;
};

struct CdnDownloadResult {
    std::string fileKey;
    int32_t userValue = 0;
    std::string userText;
    int32_t errCode = 0;
    // On success the real length of the saved file, which may differ from the requested one; on a
    // failure the length the task worked with.
    int32_t fileLength = 0;
    std::string fileId;
    std::string reportLine;
};

// Implemented by the caller; the library never owns or deletes it. An accepted
// task calls onUploadCompleted or onDownloadCompleted exactly once.
class CdnCallback {
public:
    virtual ~CdnCallback() {}
    // Calls are thinned out by size and time, so a final call with finished equal to total is not
    // promised.
    virtual void onProgress(const std::string& fileKey, int32_t finished, int32_t total) {
        (void)fileKey;
        (void)finished;
        (void)total;
    }
    virtual void onUploadCompleted(const std::string& fileKey, const CdnUploadResult& result) {
        (void)fileKey;
        (void)result;
    }
    virtual void onDownloadCompleted(const std::string& fileKey, const CdnDownloadResult& result) {
        (void)fileKey;
        (void)result;
    }
    virtual void spareNotify(int32_t a, int32_t b) {
        (void)a;
        (void)b;
    }
    virtual int32_t spareQueryA(int32_t a, int32_t b, void* c) {
        (void)a;
        (void)b;
        (void)c;
        return 0;
    }
    virtual int32_t spareQueryB(int32_t a, int32_t b, void* c) {
        (void)a;
        (void)b;
        (void)c;
        return 0;
    }
    virtual int32_t spareQueryC() { return 0; }
    virtual std::string spareName() { return "UNKNOWN"; }
};

}  // namespace pbc::cdn
