#pragma once

// The four pack responses. The server may send fields in any order; unknown
// keys are skipped, a repeated key keeps its last value.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cdn/transport/cdn_field.h"

class CRespPack;

class CBaseResponse {
public:
    CBaseResponse();
    virtual ~CBaseResponse();
    virtual std::vector<CField>::iterator fieldsBegin() { return mFields.begin(); }
    virtual std::vector<CField>::iterator fieldsEnd() { return mFields.end(); }

    // Fills the fields from a body; false only when there is no body. A field
    // that does not decode ends parsing; the fields before it stay set.
    bool parseFrom(const uint8_t* bytes, size_t length);
    CField* findField(const std::string& name);

    std::shared_ptr<CRespPack> mRespPack;

protected:
    CField& addField(const char* name, bool binary = false) {
        mFields.emplace_back(name, binary, false);
        return mFields.back();
    }

    std::vector<CField> mFields;
};

class CUploadResponse : public CBaseResponse {
public:
    CUploadResponse();
};

class CUploadCheckMd5Response : public CBaseResponse {
public:
    CUploadCheckMd5Response();
};

class CUploadCheckFileidResponse : public CBaseResponse {
public:
    CUploadCheckFileidResponse();
};

class CDownloadResponse : public CBaseResponse {
public:
    CDownloadResponse();
};
