/*
 * Sorts the fields of a response body into the list that each response class sets up in its
 * constructor. parseFrom() decodes one field at a time into a scratch field and matches it by
 * name, so the order in which fields arrive does not matter.
 */
#include "cdn/transport/cdn_response.h"

#include "cdn/comm/xlogger.h"
#include "cdn/transport/http_parser.h"

CBaseResponse::CBaseResponse() {}

CBaseResponse::~CBaseResponse() {}

// Only null bytes give false. An empty body, or one that stops decoding partway, gives true with
// the fields read so far, so callers must check hasValue() on those they need.
bool CBaseResponse::parseFrom(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr)
        return false;
    CField scratch;
    size_t offset = 0;
    while (offset < length) {
        uint32_t used = scratch.decodeFromBuffer(bytes + offset, length - offset);
        if (used == 0)
            break;
        offset += used;
        if (CField* field = findField(scratch.name())) {
            // The value moves over without a copy, while the target keeps its own binary and
            // secret marks for the log line. If a name arrives twice, the last value stays.
            field->takeValue(scratch);
            field->printInfo();
        } else if (scratch.name() != "seq") {
            XLOG_PRINTF(kLevelError, "CBaseResponse", "response field not found, ignored!");
            scratch.printInfo();
        }
    }
    return true;
}

CField* CBaseResponse::findField(const std::string& name) {
    for (auto it = fieldsBegin(); it != fieldsEnd(); ++it) {
        if (it->name() == name)
            return &*it;
    }
    return nullptr;
}

CUploadResponse::CUploadResponse() {
    for (const char* name : {"ver", "filekey", "rangestart", "rangeend"})
        addField(name);
    addField("filebitmap", true);
    for (const char* name :
         {"midimglen", "fileid", "retcode", "thumbflag", "videofileid", "existflag"}) {
        addField(name);
    }
    // The mark makes printInfo() mask the key when parseFrom() logs it.
    addField("aeskey").markSecret();
    addField("thumbtotalsize");
}

CUploadCheckMd5Response::CUploadCheckMd5Response() {
    addField("ver");
    addField("existflag");
    addField("fileid");
    addField("aeskey").markSecret();
    addField("midimglen");
    addField("retcode");
    addField("thumbtotalsize");
}

CUploadCheckFileidResponse::CUploadCheckFileidResponse() {
    for (const char* name : {"ver", "existflag", "retcode", "thumbtotalsize"})
        addField(name);
}

CDownloadResponse::CDownloadResponse() {
    for (const char* name : {"ver", "vessanum", "rangestart", "rangeend", "totalsize"}) {
        addField(name);
    }
    // Marked binary, the data is logged by length alone.
    addField("filedata", true);
    addField("retcode");
    addField("filedatemd5");
}
