#pragma once

// The four pack requests (upload, upload check by MD5, upload check by file
// id, download): their commands, their field lists in wire order, and the
// routing members that choose the connection.

#include <cstdint>
#include <string>
#include <vector>

#include "cdn/transport/cdn_field.h"
#include "cdn/transport/native_buffer.h"

// What a task copies from its CDN information slot.
struct CdnCredentials {
    int32_t version = 0;
    uint32_t uin = 0;
    std::string authKey;
};

// The upload context's members that the upload and check requests read.
struct UploadRequestSource {
    CdnCredentials credentials;
    bool needStorage = false;
    int32_t fileType = 0;
    std::string fileKey;
    std::string toUser;
    int64_t fileLength = 0;
    int64_t thumbLength = 0;
    std::string rsaVersion = "1";
    std::string rsaValue;
    bool hasThumb = false;
    bool isStreamMedia = false;
    std::string fileMd5;
    int32_t smallVideoFlag = 0;
    std::string vsSignature;
    // Check by file id only.
    std::string checkFileId;
    bool checkExistOnly = false;
};

// One upload pack: a run of blocks, or the thumbnail.
struct UploadPackContent {
    bool thumbnailPack = false;
    int64_t firstBlockIndex = 0;
    // Encrypted block bytes, or the encrypted thumbnail.
    std::string data;
    // The MD5 of `data` in lower-case hex when its maker has it already;
    // computed here when empty.
    std::string dataMd5;
    bool carriesFileMd5 = false;
    bool subBytemapScene = false;
    bool firstStep = false;
};

// The download context's members that the download request reads.
struct DownloadRequestSource {
    CdnCredentials credentials;
    bool storageMode = false;
    int32_t fileType = 0;
    std::string fileId;
    std::string videoFileId;
    std::string rsaVersion = "1";
    std::string rsaValue;
    std::string vsSignature;
};

class CBaseRequest {
public:
    static constexpr int64_t kBlockSize = 8192;
    static constexpr size_t kRsaValueLength = 128;

    explicit CBaseRequest(const char* command = "");
    virtual ~CBaseRequest();
    virtual std::vector<CField>::iterator fieldsBegin() { return mFields.begin(); }
    virtual std::vector<CField>::iterator fieldsEnd() { return mFields.end(); }

    bool isValidBaseRequest() const;
    // Appends every field that has a value, in slot order; false when a
    // required field has none.
    bool requestToBuffer(CNativeBuffer& buffer);

    void addFrontIp(const std::string& ip);
    void addZoneIp(const std::string& ip);
    void setLastIp(const std::string& ip);
    bool isSameLastIp(const std::string& ip) const { return mLastIp == ip; }

    CField* findField(const std::string& name);
    const std::string& command() const { return mCommand; }

    int32_t mSubBytemapId = 0;
    int32_t mContextId = 0;
    int32_t mNetType = 2;
    std::vector<std::string> mFrontIps;
    std::vector<std::string> mZoneIps;
    std::string mLastIp;
    int32_t mOutOfBand = 0;

protected:
    void addField(const char* name, bool binary = false, bool required = false) {
        mFields.emplace_back(name, binary, required);
    }
    CField& slot(size_t index) { return mFields[index]; }
    void setRsaValue(size_t index, const std::string& value);

    std::string mCommand;
    std::vector<CField> mFields;
};

class CUploadRequest : public CBaseRequest {
public:
    enum Slot {
        kVer,
        kVessanum,
        kClientVersion,
        kClientOsType,
        kZoneId,
        kFrom,
        kAuthKey,
        kToIp,
        kLastIp,
        kToUser,
        kRangeStart,
        kRangeEnd,
        kFileType,
        kFileKey,
        kIsNeedBitmap,
        kCompressType,
        kTotalSize,
        kRsaVer,
        kRsaValue,
        kHasThumb,
        kNeedThumbFlag,
        kThumbTotalSize,
        kThumbData,
        kIsStoreVideo,
        kRawFileMd5,
        kFileMd5,
        kFileDataMd5,
        kBlockMd5,
        kSmallVideoFlag,
        kVsMsgSignature,
        kFileData,
    };
    CUploadRequest();
    void fill(const UploadRequestSource& source, const UploadPackContent& pack);
};

class CUploadCheckMd5Request : public CBaseRequest {
public:
    enum Slot {
        kVer,
        kVessanum,
        kAuthKey,
        kRsaVer,
        kRsaValue,
        kFileMd5,
        kFileType,
        kToUser,
        kThumbTotalSize,
        kSmallVideoFlag,
    };
    CUploadCheckMd5Request();
    void fill(const UploadRequestSource& source);
};

class CUploadCheckFileidRequest : public CBaseRequest {
public:
    enum Slot {
        kVer,
        kVessanum,
        kAuthKey,
        kFileId,
        kFileType,
        kToUser,
        kRsaVer,
        kRsaValue,
        kThumbTotalSize,
        kSmallVideoFlag,
        kExistanceCheck,
    };
    CUploadCheckFileidRequest();
    void fill(const UploadRequestSource& source);
};

class CDownloadRequest : public CBaseRequest {
public:
    enum Slot {
        kVer,
        kVessanum,
        kClientVersion,
        kClientOsType,
        kZoneId,
        kFrom,
        kAuthKey,
        kRangeStart,
        kRangeEnd,
        kFileId,
        kFileType,
        kVideoFileId,
        kRsaVer,
        kRsaValue,
        kVsMsgSignature,
    };
    CDownloadRequest();
    void fill(const DownloadRequestSource& source, int64_t firstBlockIndex, int64_t blockCount);
};

// The encrypted length that the server is told: (length / 16 + 1) * 16.
inline int64_t cdnEncryptedLength(int64_t length) {
    return (length / 16 + 1) * 16;
}
