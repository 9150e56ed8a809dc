#pragma once

// Turns the statistics of one task into monitoring keys. The reporting hook
// does nothing with them in this system, so only the checks and their log
// lines are kept.

#include <cstdint>

namespace pbc::cdn {

struct CdnTaskReport {
    int32_t errCode = 0;
    // 1 to 12: 1 new upload, 2 download, 3 resumed upload, ...
    int32_t opType = 0;
    int32_t fileType = 0;
    int64_t startTime = 0;
    int64_t endTime = 0;
    int32_t existSource = 0;
    int32_t smallVideoFlag = 0;
    int32_t errorClass = 0;
};

class ReportBuilder {
public:
    // Returns the number of key sets made.
    static int report(const CdnTaskReport& info);

    static bool reportC2CErrorKeys(const CdnTaskReport& info);
    static bool reportSnsErrorKeys(const CdnTaskReport& info);
    static bool reportC2CPerfKeys(const CdnTaskReport& info);
};

}  // namespace pbc::cdn
