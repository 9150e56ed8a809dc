/*
 * Builds the bodies of the upload, check and download requests. Each constructor lays out empty
 * fields, fill() chooses the values and in most classes the command, and requestToBuffer() then
 * encodes those fields that were set. Slots are plain positions, so the addField() calls must stay
 * in the same order as the class's Slot enum, which is also the order on the wire. The addresses
 * for routing are kept beside the fields and are not encoded.
 */
#include "cdn/transport/cdn_request.h"

#include <openssl/evp.h>

#include "cdn/comm/xlogger.h"

namespace {

const char kCdnRequestTag[] = "CBaseRequest";

std::string md5Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A failed digest gives an empty string, which fill() would send as an empty value.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1) {
        return std::string();
    }
    return CNativeBuffer::toHex(digest, length);
}

bool usable(const std::string& ip) {
    return !ip.empty() && ip != "0.0.0.0";
}

}  // namespace

CBaseRequest::CBaseRequest(const char* command) : mCommand(command ? command : "") {}

CBaseRequest::~CBaseRequest() {}

// One address from any of the three sources is enough. The last address is tested again because it
// starts out empty, while a list counts as soon as it holds an entry.
bool CBaseRequest::isValidBaseRequest() const {
    if (!mFrontIps.empty() || !mZoneIps.empty() || usable(mLastIp))
        return true;
    XLOG_PRINTF(kLevelError, kCdnRequestTag, "unvalid request, no ip.");
    return false;
}

bool CBaseRequest::requestToBuffer(CNativeBuffer& buffer) {
    for (auto it = fieldsBegin(); it != fieldsEnd(); ++it) {
        // What counts is whether a value was set, not whether it has content: a field set to "" is
        // sent with length 0 and satisfies a required mark.
        if (it->hasValue()) {
            it->printInfo();
            it->encodeToBuffer(buffer);
        } else if (it->isRequired()) {
            XLOG_PRINTF(kLevelError, kCdnRequestTag, "ERROR:not set field! request = [%s], field = [%s]",
                        mCommand.c_str(), it->name().c_str());
            // Fields before the unset one are already in the buffer, so after false the caller
            // must not send what it holds.
            return false;
        }
    }
    return true;
}

void CBaseRequest::addFrontIp(const std::string& ip) {
    if (usable(ip))
        mFrontIps.push_back(ip);
}

void CBaseRequest::addZoneIp(const std::string& ip) {
    if (usable(ip))
        mZoneIps.push_back(ip);
}

void CBaseRequest::setLastIp(const std::string& ip) {
    // An unusable address is ignored and leaves the earlier one in force.
    if (usable(ip))
        mLastIp = ip;
}

CField* CBaseRequest::findField(const std::string& name) {
    for (auto it = fieldsBegin(); it != fieldsEnd(); ++it) {
        // The pointer leads into mFields and becomes invalid if another field is added.
        if (it->name() == name)
            return &*it;
    }
    return nullptr;
}

void CBaseRequest::setRsaValue(size_t index, const std::string& value) {
    // Sent as it is even when it has the wrong size; the server answers for it.
    if (value.size() != kRsaValueLength) {
        __ASSERTF(__FILE__, __LINE__, __PRETTY_FUNCTION__, "128 == rsavalue.length", "%d",
                  static_cast<int>(value.size()));
    }
    slot(index).setValue(value);
}

// Only ver and vessanum are required; the command stays empty until fill() picks one.
CUploadRequest::CUploadRequest() {
    addField("ver", false, true);
    addField("vessanum", false, true);
    addField("clientversion");
    addField("clientostype");
    addField("zoneid");
    addField("from");
    addField("authkey", true);
    addField("toip");
    addField("lastip");
    addField("touser");
    addField("rangestart");
    addField("rangeend");
    addField("filetype");
    addField("filekey");
    addField("isneedbitmap");
    addField("compresstype");
    addField("totalsize");
    addField("rsaver");
    addField("rsavalue", true);
    addField("hasthumb");
    addField("needthumbflag");
    addField("thumbtotalsize");
    addField("thumbdata", true);
    addField("isstorevideo");
    addField("rawfilemd5", true);
    addField("filemd5", true);
    addField("filedatamd5");
    addField("blockmd5");
    addField("smallvideoflag");
    addField("vsmsgsignature");
    addField("filedata", true);
}

// Fields that a case does not need are left untouched, not cleared. An object filled a second time
// would therefore still send values from the first time, such as thumbdata after a thumbnail pack,
// so each pack needs a fresh request.
void CUploadRequest::fill(const UploadRequestSource& s, const UploadPackContent& pack) {
    // Storage is tested first, so it decides the command even for file type 7.
    if (s.needStorage) {
        mCommand = "uploadstorage";
    } else if (s.fileType == 7) {
        mCommand = "uploadv4";
    } else {
        mCommand = "uploadv3";
    }
    slot(kVer).setNumber(s.credentials.version);
    slot(kVessanum).setUnsigned(s.credentials.uin);
    slot(kFrom).setValue("0");
    slot(kAuthKey).setValue(s.credentials.authKey);
    slot(kToIp).setValue("0");
    slot(kLastIp).setValue("0");
    // Left without a value, the field is missing from the body altogether, as compresstype and
    // hasthumb are in storage mode.
    if (!s.needStorage)
        slot(kToUser).setValue(s.toUser);
    if (pack.thumbnailPack) {
        slot(kRangeStart).setValue("0");
        slot(kRangeEnd).setValue("0");
    } else {
        // The range is in bytes with an inclusive end: block index 2 with 8192 bytes of data gives
        // 16384 to 24575. An empty pack gets its start as its end, since subtracting 1 would put
        // the end before the start.
        int64_t start = pack.firstBlockIndex * kBlockSize;
        int64_t size = static_cast<int64_t>(pack.data.size());
        slot(kRangeStart).setNumber(start);
        slot(kRangeEnd).setNumber(size == 0 ? start : start + size - 1);
    }
    slot(kFileType).setNumber(s.fileType);
    slot(kFileKey).setValue(s.fileKey);
    // A pack that carries the file MD5 asks for the bitmap in any case. Otherwise a thumbnail pack
    // does not ask, and a block pack asks unless it is the first step of a subBytemapScene.
    bool needBitmap =
        pack.carriesFileMd5 || (!pack.thumbnailPack && (!pack.subBytemapScene || !pack.firstStep));
    slot(kIsNeedBitmap).setValue(needBitmap ? "1" : "0");
    if (!s.needStorage)
        slot(kCompressType).setValue(s.fileType == 1 ? "1" : "0");
    // The length is rounded up to the next multiple of 16, with a whole extra 16 when it is one
    // already: 100 becomes 112 and 16 becomes 32.
    slot(kTotalSize).setNumber(cdnEncryptedLength(s.fileLength));
    slot(kRsaVer).setValue(s.rsaVersion);
    setRsaValue(kRsaValue, s.rsaValue);
    if (!s.needStorage)
        slot(kHasThumb).setValue(s.hasThumb ? "1" : "0");
    if (pack.thumbnailPack)
        slot(kNeedThumbFlag).setValue("1");
    // A known thumbnail size goes out with block packs too. Only a thumbnail pack states a size of
    // "0"; a block pack without a thumbnail omits the field.
    if (s.thumbLength != 0) {
        slot(kThumbTotalSize).setNumber(cdnEncryptedLength(s.thumbLength));
    } else if (pack.thumbnailPack) {
        slot(kThumbTotalSize).setValue("0");
    }
    if (pack.thumbnailPack)
        slot(kThumbData).setValue(pack.data);
    if (s.needStorage)
        slot(kIsStoreVideo).setValue(s.isStreamMedia ? "1" : "0");
    // The file's MD5 goes into rawfilemd5 on every pack, but into filemd5 only on a pack marked to
    // carry it.
    slot(kRawFileMd5).setValue(s.fileMd5);
    if (pack.carriesFileMd5)
        slot(kFileMd5).setValue(s.fileMd5);
    // This covers the pack's own bytes, blocks or thumbnail, and both MD5 fields get the same
    // text. A digest given by the maker is used unchecked, so it must belong to exactly these
    // bytes.
    std::string dataMd5 = pack.dataMd5.empty() ? md5Hex(pack.data) : pack.dataMd5;
    slot(kFileDataMd5).setValue(dataMd5);
    slot(kBlockMd5).setValue(dataMd5);
    if (s.fileType == 4 && s.smallVideoFlag == 1)
        slot(kSmallVideoFlag).setValue("1");
    if (!s.vsSignature.empty())
        slot(kVsMsgSignature).setValue(s.vsSignature);
    if (pack.thumbnailPack) {
        // The thumbnail's bytes went into thumbdata; setting "" still sends filedata, with length
        // 0.
        slot(kFileData).setValue("");
    } else {
        slot(kFileData).setValue(pack.data);
    }
}

CUploadCheckMd5Request::CUploadCheckMd5Request() : CBaseRequest("uploadcheckmd5") {
    addField("ver", false, true);
    addField("vessanum", false, true);
    addField("authkey", true, true);
    addField("rsaver");
    addField("rsavalue", true);
    addField("filemd5", false, true);
    addField("filetype", false, true);
    addField("touser", false, true);
    addField("thumbtotalsize");
    addField("smallvideoflag");
}

// The command was fixed by the constructor. All required fields are set here without conditions,
// so encoding cannot stop on one of them, even if a source string is empty.
void CUploadCheckMd5Request::fill(const UploadRequestSource& s) {
    slot(kVer).setNumber(s.credentials.version);
    slot(kVessanum).setUnsigned(s.credentials.uin);
    slot(kAuthKey).setValue(s.credentials.authKey);
    slot(kRsaVer).setValue(s.rsaVersion);
    slot(kRsaValue).setValue(s.rsaValue);
    slot(kFileMd5).setValue(s.fileMd5);
    slot(kFileType).setNumber(s.fileType);
    slot(kToUser).setValue(s.toUser);
    if (s.thumbLength != 0)
        slot(kThumbTotalSize).setNumber(cdnEncryptedLength(s.thumbLength));
    if (s.fileType == 4 && s.smallVideoFlag == 1)
        slot(kSmallVideoFlag).setValue("1");
}

CUploadCheckFileidRequest::CUploadCheckFileidRequest() : CBaseRequest("uploadcheckfileid") {
    addField("ver", false, true);
    addField("vessanum", false, true);
    addField("authkey", true, true);
    addField("fileid", false, true);
    addField("filetype", false, true);
    addField("touser", false, true);
    addField("rsaver");
    addField("rsavalue", true);
    addField("thumbtotalsize");
    addField("smallvideoflag");
    addField("existancecheck");
}

void CUploadCheckFileidRequest::fill(const UploadRequestSource& s) {
    // The command is chosen anew on each call, so a refilled request does not keep the one for
    // file type 7.
    mCommand = s.fileType == 7 ? "uploadcheckfileidv2" : "uploadcheckfileid";
    slot(kVer).setNumber(s.credentials.version);
    slot(kVessanum).setUnsigned(s.credentials.uin);
    slot(kAuthKey).setValue(s.credentials.authKey);
    slot(kFileId).setValue(s.checkFileId);
    slot(kFileType).setNumber(s.fileType);
    slot(kToUser).setValue(s.toUser);
    slot(kRsaVer).setValue(s.rsaVersion);
    setRsaValue(kRsaValue, s.rsaValue);
    if (s.thumbLength != 0)
        slot(kThumbTotalSize).setNumber(cdnEncryptedLength(s.thumbLength));
    if (s.fileType == 4 && s.smallVideoFlag == 1)
        slot(kSmallVideoFlag).setValue("1");
    // This field is sent either way, unlike the small video flag, which is left out when it does
    // not apply.
    slot(kExistanceCheck).setValue(s.checkExistOnly ? "1" : "0");
}

// No field is marked required, so requestToBuffer() does not fail for an unset one. The zone id is
// not set by fill() and stays out of the body unless a caller sets it through findField().
CDownloadRequest::CDownloadRequest() : CBaseRequest("download") {
    addField("ver");
    addField("vessanum");
    addField("clientversion");
    addField("clientostype");
    addField("zoneid");
    addField("from");
    addField("authkey", true);
    addField("rangestart");
    addField("rangeend");
    addField("fileid");
    addField("filetype");
    addField("videofileid");
    addField("rsaver");
    addField("rsavalue", true);
    addField("vsmsgsignature");
}

void CDownloadRequest::fill(const DownloadRequestSource& s, int64_t firstBlockIndex,
                            int64_t blockCount) {
    // As with uploads, storage mode takes precedence over file type 7.
    if (s.storageMode) {
        mCommand = "downloadstorage";
    } else if (s.fileType == 7) {
        mCommand = "downloadv4";
    } else {
        mCommand = "download";
    }
    slot(kVer).setNumber(s.credentials.version);
    slot(kVessanum).setUnsigned(s.credentials.uin);
    slot(kClientVersion).setValue("0");
    slot(kClientOsType).setValue("");
    slot(kFrom).setValue("0");
    slot(kAuthKey).setValue(s.credentials.authKey);
    int64_t start = firstBlockIndex * kBlockSize;
    slot(kRangeStart).setNumber(start);
    // The end is inclusive: first block 3 with a count of 2 asks for bytes 24576 to 40959. The
    // count must be at least 1, or the end falls before the start.
    slot(kRangeEnd).setNumber(start + blockCount * kBlockSize - 1);
    slot(kFileId).setValue(s.fileId);
    slot(kFileType).setNumber(s.fileType);
    // The video file id goes out only in storage mode, and then only when there is one.
    if (s.storageMode && !s.videoFileId.empty())
        slot(kVideoFileId).setValue(s.videoFileId);
    slot(kRsaVer).setValue(s.rsaVersion);
    setRsaValue(kRsaValue, s.rsaValue);
    if (!s.vsSignature.empty())
        slot(kVsMsgSignature).setValue(s.vsSignature);
}
