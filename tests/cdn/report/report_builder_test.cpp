/*
 * Checks which tasks get a performance report, by running a table of task records through
 * ReportBuilder::report. Each row pairs a record built by task() with the return value and the
 * complete log output expected for it. The log is emptied before each row, so lines cannot leak
 * from one row into the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cdn/report/report_builder.h"
#include "support/xlog_capture.h"

namespace {

using cdntest::CdnLogTest;
using namespace pbc::cdn;

class ReportBuilderTest : public CdnLogTest {
protected:
    // Rows compare the whole captured log, so this level decides which lines they have to list.
    int captureLevel() const override { return kLevelInfo; }
};

struct Row {
    const char* name;
    CdnTaskReport info;
    // Exact texts in the order logged; an empty list means that nothing may be logged.
    std::vector<std::string> lines;
    int keySets;
};

CdnTaskReport task(int32_t errCode, int32_t opType, int32_t fileType, int64_t start, int64_t end,
                   int32_t existSource = 0, int32_t smallVideo = 0) {
    CdnTaskReport info;
    info.errCode = errCode;
    info.opType = opType;
    info.fileType = fileType;
    info.startTime = start;
    info.endTime = end;
    info.existSource = existSource;
    info.smallVideoFlag = smallVideo;
    return info;
}

TEST_F(ReportBuilderTest, ReportRows) {
    // Rows that report return 3 and log nothing, while those turned down with a stated reason
    // return 2. The length limit is inclusive: 3600000 ms still reports, 3600001 does not. The
    // cache flag of 2 stops an upload but not a download.
    const Row rows[] = {
        {"download refused before init",
         task(-20001, 2, 5, 0, 0),
         {"noneed report. suc:false,cost:0"},
         2},
        {"finished upload of an unknown type",
         task(0, 1, 8, 1000, 2000),
         {"[ASSERT(false)]", "unkonwn filetype:8"},
         1},
        {"failed upload",
         task(-21001, 1, 1, 1000, 2000),
         {"noneed report. suc:false,cost:1000"},
         2},
        {"upload found by MD5",
         task(0, 1, 1, 1000, 2000, 2),
         {"upload hitcache, no need report perf."},
         2},
        {"download with a cache flag still reports", task(0, 2, 1, 1000, 2000, 2), {}, 3},
        {"successful upload", task(0, 3, 10001, 1000, 2000), {}, 3},
        {"longer than an hour",
         task(0, 1, 1, 0, 3600001),
         {"noneed report. suc:true,cost:3600001"},
         2},
        {"exactly an hour", task(0, 1, 1, 0, 3600000), {}, 3},
        {"unknown kind",
         task(0, 13, 1, 0, 10),
         {"[ASSERT(false)]", "unknown optype:13", "invalid task. no need report."},
         0},
        {"small video becomes type 6", task(0, 1, 99, 0, 10, 0, 1), {}, 3},
        {"sns type", task(0, 2, 20201, 0, 10), {}, 3},
        {"sns kind out of range",
         task(0, 0, 20202, 0, 10),
         {"[ASSERT(false)]", "unknown optype:0", "invalid task. no need report."},
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log().clear();
        EXPECT_EQ(ReportBuilder::report(row.info), row.keySets);
        EXPECT_EQ(log().texts(), row.lines);
    }
}

}  // namespace
