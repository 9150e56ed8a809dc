#include "cdn/report/report_builder.h"

#include "cdn/comm/xlogger.h"

namespace pbc::cdn {
namespace {

const char kReportBuilderTag[] = "ReportBuilder";
constexpr int64_t kMaxReportedDuration = 3600000;

bool validOpType(int32_t opType) {
    return opType >= 1 && opType <= 12;
}

bool isSnsType(int32_t fileType) {
    return fileType == 20201 || fileType == 20202;
}

bool isC2CType(int32_t fileType) {
    return (fileType >= 1 && fileType <= 7) || fileType == 10001 || fileType == 10002;
}

bool isUploadKind(int32_t opType) {
    return opType == 1 || opType == 3 || opType == 5 || opType == 7 || opType == 9 || opType == 10;
}

bool checkKind(const CdnTaskReport& info, bool (*knownType)(int32_t)) {
    if (!validOpType(info.opType)) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "false");
        XLOG_TS(kLevelError, kReportBuilderTag, "unknown optype:%_", info.opType);
        return false;
    }
    if (!knownType(info.fileType)) {
        __ASSERT(__FILE__, __LINE__, __PRETTY_FUNCTION__, "false");
        XLOG_TS(kLevelError, kReportBuilderTag, "unkonwn filetype:%_", info.fileType);
        return false;
    }
    return true;
}

}  // namespace

int ReportBuilder::report(const CdnTaskReport& input) {
    CdnTaskReport info = input;
    if (info.smallVideoFlag != 0)
        info.fileType = 6;
    int made = 0;
    // Each error set goes with a second set for the same types.
    if (isSnsType(info.fileType)) {
        if (reportSnsErrorKeys(info))
            made += 2;
    } else if (reportC2CErrorKeys(info)) {
        made += 2;
    }
    if (reportC2CPerfKeys(info))
        ++made;
    return made;
}

bool ReportBuilder::reportC2CErrorKeys(const CdnTaskReport& info) {
    return checkKind(info, &isC2CType);
}

bool ReportBuilder::reportSnsErrorKeys(const CdnTaskReport& info) {
    return checkKind(info, &isSnsType);
}

bool ReportBuilder::reportC2CPerfKeys(const CdnTaskReport& info) {
    if (!validOpType(info.opType)) {
        XLOG_PRINTF(kLevelWarn, kReportBuilderTag, "invalid task. no need report.");
        return false;
    }
    if (isUploadKind(info.opType) && info.existSource != 0) {
        XLOG_PRINTF(kLevelInfo, kReportBuilderTag, "upload hitcache, no need report perf.");
        return false;
    }
    int64_t cost = info.endTime - info.startTime;
    if (info.errCode != 0 || cost <= 0 || cost > kMaxReportedDuration) {
        XLOG_TS(kLevelInfo, kReportBuilderTag, "noneed report. suc:%_,cost:%_",
                info.errCode == 0 ? "true" : "false", cost);
        return false;
    }
    return true;
}

}  // namespace pbc::cdn
