/*
 * Follows statistic records through a StatisticManager: items become CRLF-ended lines in the
 * statistic file, an upload moves that file to the uploading file, and its lines go out as
 * multipart forms to a test peer. Success empties the uploading file, while failure keeps it for
 * the next upload, ahead of newer records. Records are handled on the logic thread, so tests call
 * DrainLogic before they read the statistic file and WaitIdle before they judge an upload. The
 * idle count belongs to the fixture and grows over a whole test, even when the test makes several
 * managers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/base/config/static_config.h"
#include "common/base/system/folders.h"
#include "common/base/system/version.h"
#include "service/statistic/statistic_manager.h"
#include "statistic_fixture.h"
#include "support/log_capture.h"

namespace taliq::test {
namespace {

using logic::ComplexStatisticItem;
using logic::SimpleStatisticItem;
using logic::StatisticManager;

// Whole seconds since the Unix epoch by the system clock, the unit of a record's time field.
std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Replaces the time field (the second) with "T" once it was checked to lie in
// [from, to].
std::string WithoutTime(const std::string& line, std::int64_t from, std::int64_t to) {
    // The time stands between the first two commas: "78500000,1700000000,78502578" becomes
    // "78500000,T,78502578". A line with fewer than two commas comes back unchanged, so the
    // caller's comparison shows it in full. With no comma at all, first + 1 wraps to 0 and the
    // second search finds nothing either.
    auto first = line.find(',');
    auto second = line.find(',', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return line;
    }
    std::int64_t time = std::stoll(line.substr(first + 1, second - first - 1));
    EXPECT_GE(time, from) << line;
    EXPECT_LE(time, to) << line;
    return line.substr(0, first + 1) + "T" + line.substr(second);
}

using StatisticManagerTest = StatisticFixture;

TEST_F(StatisticManagerTest, RecordsAreWrittenByteForByteWithCrLf) {
    auto manager = MakeManager();
    const std::string os = base::GetOsVersion();
    // Taken before the first item, as its partner is taken after the drain, so the time of each
    // record must lie between the two.
    std::int64_t from = Now();
    // Before the owner set the vid, records carry 0.
    manager->AddSimpleItem(3, 0);
    // OnLogic returns once the setters have run on the logic thread. The record added before them
    // carries vid 0 and an empty version, and those added after carry the new values.
    OnLogic([&] {
        // The largest unsigned 64-bit number; a signed conversion anywhere on the way would print
        // it as -1.
        manager->SetVid(18446744073709551615ull);
        manager->SetAppVersion("1.0.2.55");
        manager->SetChannelId("10007");
    });
    manager->AddSimpleItem(3, 3);
    manager->AddSimpleItem(14, 0.5);
    // Values are written with six significant digits: 1234567 becomes 1.23457e+06 and two thirds
    // becomes 0.666667, while 3 and 0.5 stay short.
    manager->AddSimpleItem(23, 1234567);
    manager->AddSimpleItem(40, 2.0 / 3.0);
    manager->AddSimpleItem(0, 1);   // not in the table: dropped
    manager->AddSimpleItem(42, 1);  // not in the table: dropped
    manager->AddSimpleItem(-3, 1);  // not in the table: dropped
    // Each text adds a comma and itself, so the empty third text leaves a comma at the end of the
    // line, and the empty list below adds nothing after the version.
    manager->AddComplexItem(2, {"first", "second text", ""});
    manager->AddComplexItem(2, {});
    manager->AddComplexItem(3, {"dropped"});
    manager->AddComplexItem(0, {"dropped"});
    DrainLogic();
    std::int64_t to = Now();

    const std::string v = ",18446744073709551615,";
    const std::vector<std::string> expected{
        "78500000,T,78502578,0,0,5," + os + ",,kelto_plugin_version",
        "78500000,T,78502578" + v + "3,5," + os + ",1.0.2.55,kelto_plugin_version",
        "78500000,T,78502578" + v + "0.5,5," + os + ",1.0.2.55,kelto_avatar_replace",
        "78500000,T,78502629" + v + "1.23457e+06,5," + os + ",1.0.2.55,msgsend_KELTOreceive",
        "78500000,T,78502629" + v + "0.666667,5," + os + ",1.0.2.55,msgrcv_SDKback_file",
        "80000222,T" + v + "5," + os + ",1.0.2.55,first,second text,",
        "80000222,T" + v + "5," + os + ",1.0.2.55",
    };
    // FileLines also accepts a last line without a line end, so the raw content is checked for
    // seven newlines and a closing CRLF first.
    std::string content = ReadFile(manager->statistic_file());
    ASSERT_EQ(std::count(content.begin(), content.end(), '\n'), 7) << content;
    EXPECT_EQ(content.substr(content.size() - 2), "\r\n");
    std::vector<std::string> lines = FileLines(manager->statistic_file());
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(WithoutTime(lines[i], from, to), expected[i]) << i;
    }
    EXPECT_EQ(IdleCount(), 0) << "no record here is emergent";
}

TEST_F(StatisticManagerTest, ExtraFieldAndLineEndsInsideFields) {
    auto manager = MakeManager();
    OnLogic([&] { manager->SetAppVersion("9.8.7.6"); });
    const std::string os = base::GetOsVersion();
    SimpleStatisticItem simple;
    simple.time = 1700000000;
    simple.eventCode = 1;
    simple.value = 1e-7;
    // Each line end character turns into one space, so CR and LF together leave two between the
    // words. The extra text becomes one more field at the end of the record.
    simple.extra = "from\r\nwizard";
    ComplexStatisticItem complex;
    complex.time = 1700000001;
    complex.type = 1;
    // Commas are not replaced as line ends are: "a,b" is written as it stands.
    complex.texts = {"a,b", "two\nlines"};
    // A line end inside a field would split the record in two.
    EXPECT_EQ(manager->BuildSimpleRecord(simple, 78502578, "wizard_startup"),
              "78500000,1700000000,78502578,0,1e-07,5," + os +
                  ",9.8.7.6,wizard_startup,from  "
                  "wizard");
    EXPECT_EQ(manager->BuildComplexRecord(complex),
              "80000221,1700000001,0,5," + os + ",9.8.7.6,a,b,two lines");
}

TEST_F(StatisticManagerTest, UploadFormIsByteForByte) {
    auto manager = MakeManager();
    OnLogic([&] {
        manager->SetVid(10001);
        manager->SetAppVersion("1.0.0.1");
        manager->SetChannelId("chan");
    });
    const std::string b = logic::kStatisticFormBoundary;
    const std::string os = base::GetOsVersion();
    // Builds one part of the expected form: delimiter line, two headers, a blank line, then the
    // value and CRLF.
    auto part = [&](const std::string& name, const std::string& value) {
        return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + value + "\r\n";
    };
    // Each line has 8 characters and a CRLF, so the piece is 20 bytes long, the number the logsize
    // part must state.
    std::string piece = "line one\r\nline two\r\n";
    // The order of the parts matters as much as their text. The last delimiter is followed by CRLF
    // alone, without the two dashes with which standard multipart closes.
    std::string expected = part("appid", "19") + part("appversion", "1.0.0.1") +
                           part("logcontent", piece) + part("logsize", "20") + part("os", os) +
                           part("platform", "5") + part("vid", "10001") +
                           part("channelid", "chan") + "--" + b + "\r\n";
    std::string body;
    OnLogic([&] { body = manager->BuildUploadForm(piece); });
    EXPECT_EQ(body, expected);
    EXPECT_EQ(b.size(), 32u);
    EXPECT_EQ(b.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

// 1000 lines of 48 bytes (50 with CRLF) and blank lines between them.
TEST_F(StatisticManagerTest, FiftyThousandBytesGoOutInThreePiecesOfWholeLines) {
    auto manager = MakeManager();
    OnLogic([&] {
        manager->SetVid(4242);
        manager->SetAppVersion("1.0.0.1");
        manager->SetChannelId("10007");
    });
    std::vector<std::string> records;
    std::string content;
    for (int i = 0; i < 1000; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "78500000,1700000000,78502629,4242,%08d,5,x,y", i);
        ASSERT_EQ(std::string(line).size(), 48u);
        records.push_back(line);
        content += std::string(line) + "\r\n";
        // Adds three blank lines after every 97th record. They must not be sent: the sizes below
        // add up to exactly 50000 bytes, which is 1000 records of 50.
        if (i % 97 == 0) {
            content += "   \r\n\r\n\t \r\n";
        }
    }
    // Written straight into the uploading file, so the upload starts from it as if an earlier one
    // had been left unfinished.
    WriteFile(manager->uploading_file(), content);
    manager->UploadNow();
    ASSERT_TRUE(WaitIdle(1));

    auto pieces = stats_.Pieces();
    ASSERT_EQ(pieces.size(), 3u);
    for (const auto& piece : pieces) {
        EXPECT_TRUE(piece.well_formed) << piece.problem;
        EXPECT_TRUE(piece.closing_without_dashes);
        EXPECT_EQ(piece.request.path, "/cgi-bin/oss_log");
        EXPECT_EQ(piece.request.Header("Host"), "oss.taliq.com");
        EXPECT_EQ(piece.fields.at("vid"), "4242");
        EXPECT_EQ(piece.fields.at("appversion"), "1.0.0.1");
        EXPECT_EQ(piece.fields.at("channelid"), "10007");
        EXPECT_EQ(piece.fields.at("os"), base::GetOsVersion());
    }
    // A piece ends with the first line that brings it to 20480 bytes or more.
    for (int i = 0; i < 2; ++i) {
        // With 50 bytes a line, 409 lines give 20450 bytes and the 410th brings the piece to
        // 20500. Two such pieces leave 9000 bytes, or 180 lines, for the third.
        std::size_t size = pieces[i].fields.at("logcontent").size();
        EXPECT_GE(size, logic::kStatisticPieceSize) << i;
        EXPECT_LT(size, logic::kStatisticPieceSize + 50) << i;
    }
    EXPECT_EQ(pieces[2].fields.at("logcontent").size(),
              50000 - pieces[0].fields.at("logcontent").size() -
                  pieces[1].fields.at("logcontent").size());
    EXPECT_EQ(stats_.Lines(), records);
    // Everything sent: the uploading file is empty, nothing is sent again.
    EXPECT_EQ(std::filesystem::file_size(manager->uploading_file()), 0u);
    // An upload with nothing left to send still ends in the idle callback, so the count reaches 2
    // while the number of pieces stays at 3.
    manager->UploadNow();
    ASSERT_TRUE(WaitIdle(2));
    EXPECT_EQ(stats_.Pieces().size(), 3u);
}

// A server that takes the piece and never answers: the low-speed limit ends
// the request (and each of the session's retries) and the records stay.
TEST_F(StatisticManagerTest, AStalledPieceFailsAtTheLowSpeedLimit) {
    auto options = Options();
    // One second instead of the default 30, as the limit has to pass once for each of the four
    // attempts.
    options.low_speed_time = 1;
    auto manager = MakeManager(options);
    manager->AddSimpleItem(3, 1);
    DrainLogic();
    auto records = FileLines(manager->statistic_file());
    // One stall for the request and one for each retry. With fewer, a later attempt would be
    // answered and the upload would succeed.
    for (int i = 0; i < 4; ++i) {
        stats_.StallNext();
    }
    manager->UploadNow();
    ASSERT_TRUE(WaitIdle(1));
    EXPECT_EQ(stats_.Pieces().size(), 4u) << "one request and three transport retries";
    EXPECT_TRUE(stats_.Lines().empty());
    EXPECT_EQ(FileLines(manager->uploading_file()), records);

    // The stalls are used up, so this upload delivers the records that the failed one kept.
    manager->UploadNow();
    ASSERT_TRUE(WaitIdle(2));
    EXPECT_EQ(stats_.Lines(), records);
}

TEST(StatisticManagerDefaults, TimeOutsOfTheLogCollectionForm) {
    logic::StatisticManagerOptions options;
    EXPECT_EQ(options.connect_timeout_ms, 10000);
    EXPECT_EQ(options.low_speed_time, 30);
}

// One way for a piece to fail: the peer drops the connection if close is set, and status is then
// not used; otherwise it answers with that HTTP status.
struct FailureCase {
    const char* name;
    bool close;
    int status;
};

TEST_F(StatisticManagerTest, AfterAFailedPieceNewRecordsWaitUntilTheUploadingFileIsSent) {
    for (const FailureCase& failure :
         {FailureCase{"HTTP 500", false, 500}, FailureCase{"connection dropped", true, 0}}) {
        SCOPED_TRACE(failure.name);
        // The peer serves both cases. Lines delivered in the first would break the second's check
        // that nothing has arrived.
        stats_.Clear();
        TempDir dir("ktq-stat-fail");
        auto options = Options();
        options.folder = dir.path();
        auto manager = MakeManager(options);
        // The count carries on from the case before: three uploads end in the first, so the second
        // starts at 3.
        int idle = IdleCount();
        for (int i = 1; i <= 3; ++i) {
            manager->AddSimpleItem(3, i);
        }
        DrainLogic();
        std::vector<std::string> first = FileLines(manager->statistic_file());
        ASSERT_EQ(first.size(), 3u);

        if (failure.close) {
            // The session retries a dropped connection; every attempt is dropped.
            for (int i = 0; i < 4; ++i) {
                stats_.CloseNext();
            }
        } else {
            // One failure is enough here. The session does not retry after an HTTP error status;
            // if it did, the second attempt would get through and the lines would not be empty.
            stats_.FailNext(failure.status);
        }
        manager->UploadNow();
        ASSERT_TRUE(WaitIdle(++idle));
        EXPECT_TRUE(stats_.Lines().empty());
        // The upload moved the records as a whole, so they are now in the uploading file alone.
        // The statistic file is gone until the next record creates it again.
        EXPECT_EQ(FileLines(manager->uploading_file()), first);
        EXPECT_FALSE(std::filesystem::exists(manager->statistic_file()));

        // New records collect in the statistic file while the old ones go first.
        manager->AddSimpleItem(3, 4);
        manager->AddSimpleItem(3, 5);
        DrainLogic();
        std::vector<std::string> second = FileLines(manager->statistic_file());
        ASSERT_EQ(second.size(), 2u);
        // Sends the three older records and stops there. The two newer ones need the upload after
        // it, which keeps all five in the order they were added.
        manager->UploadNow();
        ASSERT_TRUE(WaitIdle(++idle));
        EXPECT_EQ(stats_.Lines(), first);
        EXPECT_EQ(FileLines(manager->statistic_file()), second);

        manager->UploadNow();
        ASSERT_TRUE(WaitIdle(++idle));
        std::vector<std::string> all = first;
        all.insert(all.end(), second.begin(), second.end());
        EXPECT_EQ(stats_.Lines(), all);
    }
}

TEST_F(StatisticManagerTest, EmergentRecordsStartAnUploadAtOnce) {
    struct Case {
        const char* name;
        bool complex;
        std::int32_t code;
        bool emergent;
    };
    // Events 3 and 6 border the emergent 4 and 5, so a range that is off by one at either end
    // fails.
    const Case cases[] = {
        {"event 4", false, 4, true},       {"event 5", false, 5, true},
        {"complex type 1", true, 1, true}, {"event 3", false, 3, false},
        {"event 6", false, 6, false},      {"complex type 2", true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stats_.Clear();
        TempDir dir("ktq-stat-emergent");
        auto options = Options();
        options.folder = dir.path();
        auto manager = MakeManager(options);
        int idle = IdleCount();
        if (c.complex) {
            manager->AddComplexItem(c.code, {"text"});
        } else {
            manager->AddSimpleItem(c.code, 1);
        }
        // Nothing here calls UploadNow: writing an emergent record starts the upload by itself.
        // Other records just stay in the statistic file.
        if (c.emergent) {
            ASSERT_TRUE(WaitIdle(idle + 1));
            EXPECT_EQ(stats_.Lines().size(), 1u);
            EXPECT_EQ(std::filesystem::file_size(manager->uploading_file()), 0u);
        } else {
            DrainLogic();
            EXPECT_EQ(IdleCount(), idle);
            EXPECT_EQ(FileLines(manager->statistic_file()).size(), 1u);
        }
    }
}

// Without one upload at a time, each emergent record would read the uploading
// file again and send the piece in flight a second time.
TEST_F(StatisticManagerTest, BurstOfEmergentRecordsDuringASlowPieceArrivesExactlyOnce) {
    auto manager = MakeManager();
    // Event 23 is not emergent, so the records gather in the file without starting an upload.
    for (int i = 0; i < 600; ++i) {
        manager->AddSimpleItem(23, i);
    }
    DrainLogic();
    std::vector<std::string> expected = FileLines(manager->statistic_file());
    ASSERT_EQ(expected.size(), 600u);

    stats_.Hold();
    manager->UploadNow();
    // Once a piece is held, the 600 records have left the statistic file. The burst therefore
    // starts a new file, which must hold exactly its own 50 simple records and one complex record.
    ASSERT_TRUE(stats_.WaitForHeld(1, kPatience));
    for (int i = 0; i < 50; ++i) {
        manager->AddSimpleItem(i % 2 == 0 ? 4 : 5, 1000 + i);
    }
    manager->AddComplexItem(1, {"burst"});
    DrainLogic();
    std::vector<std::string> burst = FileLines(manager->statistic_file());
    ASSERT_EQ(burst.size(), 51u);
    expected.insert(expected.end(), burst.begin(), burst.end());
    stats_.Release();

    // The held upload ends once, then the one asked for during it.
    ASSERT_TRUE(WaitIdle(1));
    // Idle is reported only after the follow-up upload, so a count of 1 already covers the burst
    // as well as the held records.
    auto lines = stats_.Lines();
    // Sorting takes the order out of the comparison but keeps duplicates, so a record sent twice
    // still makes the lists differ.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(lines, expected);
    for (const auto& piece : stats_.Pieces()) {
        EXPECT_TRUE(piece.well_formed) << piece.problem;
    }
    EXPECT_FALSE(std::filesystem::exists(manager->statistic_file()));
}

TEST_F(StatisticManagerTest, AnUploadingFileOfBlankLinesDoesNotHoldBackNewRecords) {
    auto manager = MakeManager();
    // The file exists and is not empty, yet has no line to send. The same upload must go on to the
    // statistic file, or the new record would wait for another one.
    WriteFile(manager->uploading_file(), "   \r\n\t\r\n\r\n");
    manager->AddSimpleItem(3, 1);
    DrainLogic();
    std::vector<std::string> records = FileLines(manager->statistic_file());
    manager->UploadNow();
    ASSERT_TRUE(WaitIdle(1));
    EXPECT_EQ(stats_.Lines(), records);
}

TEST_F(StatisticManagerTest, NothingToUploadSendsNothing) {
    LogCapture log;
    auto manager = MakeManager();
    manager->UploadNow();
    // An upload that finds no file still reports idle, which gives the test something definite to
    // wait for.
    ASSERT_TRUE(WaitIdle(1));
    EXPECT_TRUE(stats_.Pieces().empty());
    auto texts = log.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "[UploadStatistic] Original statistic file doesn't exist."),
              texts.end());
}

TEST_F(StatisticManagerTest, AnUploadLogsItsSteps) {
    LogCapture log;
    auto manager = MakeManager();
    manager->AddSimpleItem(3, 1);
    DrainLogic();
    // Sets up three uploads: the first fails, the second continues with the file it left, and the
    // third is started by the emergent event 4 without a call.
    stats_.FailNext(503);
    manager->UploadNow();
    ASSERT_TRUE(WaitIdle(1));
    manager->UploadNow();
    ASSERT_TRUE(WaitIdle(2));
    manager->AddSimpleItem(4, 1);
    ASSERT_TRUE(WaitIdle(3));
    auto texts = log.Texts();
    const std::vector<std::string> expected{
        "[UploadStatistic] Begin uploading statistic.",
        "[UploadStatistic] Upload piece failed.",
        "[UploadStatistic] Begin uploading statistic.",
        "[UploadStatistic] uploading_statistic file already exists, continue uploading this "
        "file.",
        "[UploadStatistic] End uploading statistic.",
        "[UploadStatistic] Upload emergent simple statistic.",
        "[UploadStatistic] Begin uploading statistic.",
        "[UploadStatistic] End uploading statistic.",
    };
    std::vector<std::string> seen;
    for (const std::string& text : texts) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test. It filters out what other code logs meanwhile.
        if (text.rfind("[UploadStatistic]", 0) == 0) {
            seen.push_back(text);
        }
    }
    EXPECT_EQ(seen, expected);
}

TEST_F(StatisticManagerTest, ARecordThatCannotBeWrittenIsLogged) {
    LogCapture log;
    auto options = Options();
    // A plain file stands where a folder is needed, so the statistic folder cannot exist below it
    // and opening the statistic file fails.
    WriteFile(dir_ / "a-file", "x");
    options.folder = dir_ / "a-file" / "Service";
    auto manager = MakeManager(options);
    manager->AddSimpleItem(4, 1);
    DrainLogic();
    auto texts = log.Texts();
    bool logged = std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
        // Only the start is compared, because the record's next field is the current time.
        return text.rfind(
                   "[UploadStatistic] Open statistic file failed, record lost. Record: "
                   "78500000,",
                   0) == 0;
    });
    EXPECT_TRUE(logged);
    // Not written, so not emergent either.
    EXPECT_EQ(IdleCount(), 0);
}

TEST_F(StatisticManagerTest, TheTimerUploadsAfterTheFirstDelayThenEveryPeriod) {
    auto options = Options();
    options.first_upload_delay = std::chrono::seconds(0);
    options.upload_period = std::chrono::seconds(1);
    auto manager = MakeManager(options);
    manager->AddSimpleItem(3, 7);
    DrainLogic();
    auto records = FileLines(manager->statistic_file());
    // The record is already in the file at this point. With a first delay of 0, an earlier start
    // could upload before there was anything to send.
    manager->Start();
    ASSERT_TRUE(stats_.WaitForPieces(1, kPatience));
    ASSERT_TRUE(WaitIdle(1));
    EXPECT_EQ(stats_.Lines(), records);

    manager->AddSimpleItem(3, 8);
    DrainLogic();
    auto later = FileLines(manager->statistic_file());
    records.insert(records.end(), later.begin(), later.end());
    // Event 3 is not emergent and nothing here asks for an upload, so the second piece comes from
    // the one-second period.
    ASSERT_TRUE(stats_.WaitForPieces(2, kPatience));
    EXPECT_EQ(stats_.Lines(), records);
}

// The peer's checks are real: the manager's form passes, each fault is named.
TEST_F(StatisticManagerTest, ThePeerChecksTheFormStrictly) {
    auto manager = MakeManager();
    std::string body;
    OnLogic([&] { body = manager->BuildUploadForm("a,b\r\nc,d\r\n"); });
    const std::string b = logic::kStatisticFormBoundary;
    // Wraps a form in an otherwise correct request and works out Content-Length from it, so that a
    // fault found below comes from the form itself.
    auto request = [&](std::string form) {
        peer::RecordedRequest r;
        r.method = "POST";
        r.path = peer::kStatisticPath;
        r.query = peer::kStatisticQuery;
        r.headers = {{"Content-Type", "multipart/form-data; boundary=" + b},
                     {"Content-Length", std::to_string(form.size())}};
        r.body = std::move(form);
        return r;
    };
    // Replaces the first occurrence only. The text must be present: otherwise find returns npos
    // and replace throws std::out_of_range.
    auto replaced = [](std::string text, const std::string& from, const std::string& to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    auto good = peer::ParseStatisticPiece(request(body));
    EXPECT_TRUE(good.well_formed) << good.problem;
    EXPECT_TRUE(good.closing_without_dashes);
    EXPECT_EQ(good.lines, (std::vector<std::string>{"a,b", "c,d"}));

    // Swaps the final CRLF for two dashes and CRLF, the standard multipart ending, which the peer
    // accepts as well but reports differently.
    std::string standard_end = body.substr(0, body.size() - 2) + "--\r\n";
    auto standard = peer::ParseStatisticPiece(request(standard_end));
    EXPECT_TRUE(standard.well_formed) << standard.problem;
    EXPECT_FALSE(standard.closing_without_dashes);

    const std::string size_part = "\r\n\r\n10\r\n";
    // Each form has one fault. The blank line adds 4 bytes, so its logsize is raised from 10 to 14
    // to keep the size check from failing first. The last form loses its CRLF and one boundary
    // character, so no complete delimiter follows channelid.
    const std::vector<std::pair<std::string, std::string>> bad{
        {replaced(body, size_part, "\r\n\r\n11\r\n"), "logsize 11 for 10 bytes"},
        {replaced(replaced(body, "a,b\r\n", "a,b\r\n  \r\n"), size_part, "\r\n\r\n14\r\n"),
         "blank line in logcontent"},
        {replaced(body, "name=\"os\"", "name=\"osx\""), "fields not in the form's order"},
        {body.substr(0, body.size() - 3), "part channelid without end"},
    };
    for (const auto& [form, problem] : bad) {
        auto piece = peer::ParseStatisticPiece(request(form));
        EXPECT_FALSE(piece.well_formed) << problem;
        // Compares the beginning only, so the peer may add details after the expected words.
        EXPECT_EQ(piece.problem.substr(0, problem.size()), problem);
    }
}

// The service's form: "Statistic"/<id> beside the program folder, the host
// from the static configuration.
TEST_F(StatisticManagerTest, TheServiceFormUsesTheRootFolderAndTheConfiguredHost) {
    auto manager = std::make_shared<StatisticManager>(
        "Service", std::shared_ptr<base::InterprocessMessageSource>());
    EXPECT_EQ(manager->folder(), base::GetRootDir() / "Statistic" / "Service");
    EXPECT_EQ(manager->statistic_file().filename(), "statistic");
    EXPECT_EQ(manager->uploading_file().filename(), "uploading_statistic");
    EXPECT_EQ(manager->temp_file().filename(), "upload_temp");
    EXPECT_EQ(logic::GetStatisticHost(), "oss.taliq.com");
    EXPECT_EQ(manager->first_upload_delay(), std::chrono::seconds(120));

    WriteFile(dir_ / "StaticConfig",
              "StatisticHost stats.example.test\nStatisticFirstUploadDelay 3\n");
    base::LoadStaticConfig(dir_ / "StaticConfig");
    EXPECT_EQ(logic::GetStatisticHost(), "stats.example.test");
    auto shortened = std::make_shared<StatisticManager>(
        "Service", std::shared_ptr<base::InterprocessMessageSource>());
    EXPECT_EQ(shortened->first_upload_delay(), std::chrono::seconds(3));
    // Nothing below a second: the default stands.
    WriteFile(dir_ / "StaticConfig", "StatisticFirstUploadDelay 0\n");
    base::LoadStaticConfig(dir_ / "StaticConfig");
    EXPECT_EQ(std::make_shared<StatisticManager>(
                  "Service", std::shared_ptr<base::InterprocessMessageSource>())
                  ->first_upload_delay(),
              std::chrono::seconds(120));
    // The static configuration is shared by the whole process; left loaded, it would reach tests
    // that run later.
    base::ResetStaticConfig();
}

TEST(StatisticManagerDefaults, PeriodsAndPieceSize) {
    // A plain options object rather than the fixture's, which sets both delays to an hour.
    logic::StatisticManagerOptions options;
    EXPECT_EQ(options.first_upload_delay, std::chrono::seconds(120));
    EXPECT_EQ(options.upload_period, std::chrono::seconds(600));
    EXPECT_EQ(options.piece_size, 20480u);
}

}  // namespace
}  // namespace taliq::test
