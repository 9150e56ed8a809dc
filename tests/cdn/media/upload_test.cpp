// Uploads end to end through the library's entry functions against the CDN
// test server, which decrypts what it receives and keeps the file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cdn/comm/aes_crypt.h"
#include "task_fixture.h"

namespace {

using cdntest::CdnLogTest;
using cdntest::RecordingCallback;
using taliq::peer::CdnAnswerPlan;
using taliq::peer::CdnPackRecord;
using taliq::peer::CdnTestServer;

class UploadTest : public cdntest::CdnTaskTest {};

TEST_F(UploadTest, FilesOfEverySizeArriveIntactWithOneCompletion) {
    const size_t sizes[] = {1, 16, 8192, 114588, 200000, 1048576, 1048577};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string key = "up" + std::to_string(size);
        std::string path = makeFile(key, size, static_cast<int>(size));
        ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request(key, path), &callback));
        ASSERT_TRUE(callback.waitFor(key));
        auto results = callback.results(key);
        ASSERT_EQ(1u, results.size());
        EXPECT_EQ(0, results[0].errCode);
        ASSERT_FALSE(results[0].fileId.empty());
        EXPECT_EQ(32u, results[0].aesKey.size());
        EXPECT_EQ(static_cast<int32_t>(size), results[0].fileLength);
        EXPECT_EQ(0, results[0].existSource);
        EXPECT_TRUE(server->storedFile(results[0].fileId) == contents(path));
    }
    // The MD5 check comes first only above 1 MiB.
    size_t checks = 0;
    for (const CdnPackRecord& pack : server->packs())
        checks += pack.command == "uploadcheckmd5";
    EXPECT_EQ(1u, checks);
}

TEST_F(UploadTest, TheFileMd5MadeWhileQueuedIsUsedOnlyForTheUnchangedFile) {
    // The task cannot start before the manual clock moves; the MD5 made ahead
    // has ended by then. A file rewritten in between is hashed again.
    for (bool rewritten : {false, true}) {
        SCOPED_TRACE(rewritten);
        std::string key = rewritten ? "rewritten" : "unchanged";
        std::string path = makeFile(key, 2 * 1048576 + 5, rewritten ? 3 : 4);
        size_t packsBefore = server->packCount();
        cdntest::ManualClock::install();
        log().clear();
        ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request(key, path), &callback));
        bool hashed = false;
        for (int i = 0; i < 2000 && !hashed; ++i) {
            hashed = log().count("calFileMd5 ahead of the start") > 0;
            if (!hashed)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(hashed);
        if (rewritten) {
            auto when = std::filesystem::last_write_time(path);
            std::string other = contents(makeFile("other", 2 * 1048576 + 5, 9));
            std::ofstream(path, std::ios::binary | std::ios::in)
                .write(other.data(), static_cast<std::streamsize>(other.size()));
            std::filesystem::last_write_time(path, when + std::chrono::seconds(1));
        }
        cdntest::ManualClock::advance(1000);
        cdntest::ManualClock::uninstall();
        ASSERT_TRUE(callback.waitFor(key));
        auto results = callback.results(key);
        ASSERT_EQ(1u, results.size());
        ASSERT_EQ(0, results[0].errCode);
        std::string sent = contents(path);
        EXPECT_TRUE(server->storedFile(results[0].fileId) == sent);
        std::string md5 = cdnMd5Hex(sent.data(), sent.size());
        auto packs = server->packs();
        ASSERT_LT(packsBefore, packs.size());
        EXPECT_EQ("uploadcheckmd5", packs[packsBefore].command);
        EXPECT_EQ(md5, packs[packsBefore].fields["filemd5"]);
    }
}

TEST_F(UploadTest, TheServerStoresNoFileWithAPackWhoseMd5IsWrong) {
    // Block packs are answered before their MD5 is checked; the check comes
    // with the assembled file, and a wrong one keeps the file out of the store.
    const std::string key = "0123456789abcdef";
    auto rsa = rsaPublicEncrypt(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    ASSERT_TRUE(rsa);
    std::string rsaValue(reinterpret_cast<const char*>(rsa->data()), rsa->length());
    std::vector<uint8_t> encrypted;
    const std::string plain = "sixteen plain by";
    ASSERT_EQ(pbc::cdn::kAesOk,
              pbc::cdn::aesEcbEncrypt(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                      reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                                      true, &encrypted));
    const std::string cipher(encrypted.begin(), encrypted.end());
    ASSERT_EQ(32u, cipher.size());
    for (bool rightMd5 : {false, true}) {
        SCOPED_TRACE(rightMd5);
        std::string md5 = rightMd5 ? cdnMd5Hex(cipher.data(), cipher.size()) : std::string(32, '0');
        std::string answer = taliq::peer::encodeCdnAnswer(
            200, {{"seq", "5"}, {"rsavalue", rsaValue}, {"totalsize", "32"},
                  {"filekey", rightMd5 ? "right" : "wrong"}, {"rangestart", "0"},
                  {"rangeend", "31"}, {"filedatamd5", md5}, {"filedata", cipher}});
        std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
        std::string pack = "POST /uploadv3 HTTP/1.1\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
        int socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(server->port());
        ::inet_pton(AF_INET, "127.0.0.2", &address.sin_addr);
        ASSERT_EQ(0, ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
        ASSERT_EQ(static_cast<ssize_t>(pack.size()), ::send(socket, pack.data(), pack.size(), 0));
        std::string reply;
        char chunk[4096];
        while (reply.find("fileid") == std::string::npos) {
            ssize_t got = ::recv(socket, chunk, sizeof(chunk), 0);
            ASSERT_GT(got, 0) << reply;
            reply.append(chunk, static_cast<size_t>(got));
        }
        ::close(socket);
        size_t at = reply.find("fid");
        ASSERT_NE(std::string::npos, at);
        std::string fileId = reply.substr(at);
        EXPECT_EQ(rightMd5 ? 1u : 0u, server->storedFileCount());
        EXPECT_EQ(rightMd5 ? plain : std::string(), server->storedFile(fileId));
    }
}

TEST_F(UploadTest, TheSameFileAgainIsAnMd5HitWithTheServersKey) {
    std::string path = makeFile("same", 50000, 7);
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request("first", path), &callback));
    ASSERT_TRUE(callback.waitFor("first"));
    auto first = callback.results("first");
    ASSERT_EQ(0, first[0].errCode);
    size_t packsBefore = server->packCount();
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request("second", path), &callback));
    ASSERT_TRUE(callback.waitFor("second"));
    auto second = callback.results("second");
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ(0, second[0].errCode);
    EXPECT_EQ(2, second[0].existSource);
    EXPECT_EQ(first[0].fileId, second[0].fileId);
    EXPECT_EQ(first[0].aesKey, second[0].aesKey) << "the server's key replaces the task's own";
    EXPECT_EQ(packsBefore + 1, server->packCount()) << "only the MD5 check went out";
}

TEST_F(UploadTest, AConfirmedFileIdCompletesWithoutSendingTheFile) {
    std::string path = makeFile("known", 40000, 23);
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request("known", path), &callback));
    ASSERT_TRUE(callback.waitFor("known"));
    std::string fileId = callback.results("known")[0].fileId;
    ASSERT_FALSE(fileId.empty());
    size_t packsBefore = server->packCount();
    auto r = request("again", path);
    r.checkFileId = fileId;  // no key given: the task makes its own
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(r, &callback));
    ASSERT_TRUE(callback.waitFor("again"));
    auto result = callback.results("again")[0];
    EXPECT_EQ(0, result.errCode);
    EXPECT_EQ(1, result.existSource);
    EXPECT_EQ(fileId, result.fileId);
    EXPECT_EQ(packsBefore + 1, server->packCount());
    EXPECT_EQ("uploadcheckfileid", server->packs().back().command);

    // An unknown id falls back to sending the file.
    auto unknown = request("unknown", path);
    unknown.checkFileId = "no-such-id";
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(unknown, &callback));
    ASSERT_TRUE(callback.waitFor("unknown"));
    EXPECT_EQ(0, callback.results("unknown")[0].errCode);
    EXPECT_NE(1, callback.results("unknown")[0].existSource);
}

TEST_F(UploadTest, ADuplicateLiveKeyIsRefusedAndAStoppedOneFreesIt) {
    server->setReading(false);
    std::string path = makeFile("dup", 300000, 3);
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request("dup", path), &callback));
    EXPECT_EQ(-21005, pbc::cdn::CdnCoreStartC2CUpload(request("dup", path), &callback));
    EXPECT_EQ(-20003, pbc::cdn::CdnCoreStartC2CUpload(request("", path), &callback));
    EXPECT_EQ(-20003, pbc::cdn::CdnCoreStartC2CUpload(request("x", path), nullptr));
    EXPECT_EQ(-20003, pbc::cdn::CdnCoreStartC2CUpload(request("missing", root + "nofile"), &callback));
    ASSERT_EQ(0, pbc::cdn::CdnCoreUninit());
    EXPECT_EQ(-20001, pbc::cdn::CdnCoreStartC2CUpload(request("dup", path), &callback));
    ASSERT_EQ(0, pbc::cdn::CdnCoreInit(root.c_str()));
    EXPECT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request("dup", path), &callback));
    server->setReading(true);
    ASSERT_TRUE(callback.waitFor("dup"));
    EXPECT_EQ(1u, callback.results("dup").size()) << "the stopped task never calls back";
}

TEST_F(UploadTest, UninitMidTaskMeansNoCallbackEver) {
    server->setReading(false);
    std::string path = makeFile("mid", 2 * 1024 * 1024, 5);
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request("mid", path), &callback));
    ASSERT_TRUE(server->waitForPacks(0, 100));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_EQ(0, pbc::cdn::CdnCoreUninit());
    server->setReading(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(0u, callback.total());
    EXPECT_EQ(-20001, pbc::cdn::CdnCoreUninit());
}

TEST_F(UploadTest, ASparseFileOverTheLimitIsRefusedWith21029) {
    std::string path = (dir.path() / "huge").string();
    { std::ofstream(path).put('x'); }
    ASSERT_EQ(0, ::truncate(path.c_str(), 268435457));
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request("huge", path), &callback));
    ASSERT_TRUE(callback.waitFor("huge"));
    EXPECT_EQ(-21029, callback.results("huge")[0].errCode);
    EXPECT_EQ(0u, server->packCount());
}

TEST_F(UploadTest, EveryBlockAcknowledgedWithoutAFileIdFailsWith21027) {
    server->setResponder([](const CdnPackRecord&) { return CdnAnswerPlan(); });
    std::string path = makeFile("nofid", 30000, 9);
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request("nofid", path), &callback));
    ASSERT_TRUE(callback.waitFor("nofid"));
    auto results = callback.results("nofid");
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(-21027, results[0].errCode);
}

TEST_F(UploadTest, NoKeyOrAuthKeyReachesTheLog) {
    std::string path = makeFile("quiet", 20000, 11);
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request("quiet", path), &callback));
    ASSERT_TRUE(callback.waitFor("quiet"));
    auto result = callback.results("quiet")[0];
    ASSERT_EQ(0, result.errCode);
    for (const std::string& text : log().texts()) {
        EXPECT_EQ(std::string::npos, text.find(result.aesKey)) << text;
        EXPECT_EQ(std::string::npos, text.find("authkey-bytes")) << text;
    }
}

// No later task continues a failed one: the failure takes its resume file
// with it, and the same key again sends the whole file.
TEST_F(UploadTest, AFailureLeavesNoResumeFileAndTheSameKeyAgainSendsEverything) {
    const size_t kSize = 600000;
    int64_t cipher = (kSize / 16 + 1) * 16;
    std::string path = makeFile("resume", kSize, 13);
    server->refuseUploadsAfter(4);
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(request("resume", path), &callback));
    ASSERT_TRUE(callback.waitFor("resume"));
    auto failed = callback.results("resume");
    ASSERT_EQ(1u, failed.size());
    EXPECT_EQ(-5103099, failed[0].errCode);
    int64_t keptFirst = server->keptUploadBytes();
    ASSERT_GT(keptFirst, 0);
    std::string resumeFile = root + "cdn/upload/" + cdnMd5Hex("resume", 6) + ".info";
    EXPECT_FALSE(std::filesystem::exists(resumeFile)) << "the failure removes the resume file";

    server->refuseUploadsAfter(-1);
    RecordingCallback second;
    // The failed context holds its key until the service disposes of it.
    int32_t started = -21005;
    for (int i = 0; i < 2000 && started == -21005; ++i) {
        started = pbc::cdn::CdnCoreStartC2CUpload(request("resume", path), &second);
        if (started == -21005)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(0, started);
    ASSERT_TRUE(second.waitFor("resume"));
    auto done = second.results("resume");
    ASSERT_EQ(1u, done.size());
    ASSERT_EQ(0, done[0].errCode);
    EXPECT_EQ(0u, done[0].reportLine.find("0,1,")) << done[0].reportLine;
    EXPECT_TRUE(server->storedFile(done[0].fileId) == contents(path));
    EXPECT_LE(cipher, server->keptUploadBytes() - keptFirst) << "every block is sent again";
    EXPECT_FALSE(std::filesystem::exists(resumeFile)) << "success removes the resume file";
}

TEST_F(UploadTest, AThumbnailGoesWithTheFile) {
    std::string path = makeFile("image", 90000, 17);
    std::string thumb = makeFile("thumb", 3000, 19);
    auto r = request("image", path);
    r.thumbPath = thumb;
    r.fileType = 2;
    ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(r, &callback));
    ASSERT_TRUE(callback.waitFor("image"));
    auto result = callback.results("image")[0];
    ASSERT_EQ(0, result.errCode);
    EXPECT_EQ(3000, result.thumbLength);
    EXPECT_TRUE(server->storedFile(result.fileId) == contents(path));
    size_t thumbPacks = 0;
    for (const CdnPackRecord& pack : server->packs()) {
        if (pack.fields.count("needthumbflag") && pack.fields.at("needthumbflag") == "1")
            ++thumbPacks;
    }
    EXPECT_EQ(1u, thumbPacks);
}

TEST_F(UploadTest, ManyTasksAnsweredAtOnceCompleteExactlyOnceEach) {
    const int kTasks = 10;
    for (int i = 0; i < kTasks; ++i) {
        std::string key = "many" + std::to_string(i);
        ASSERT_EQ(0, pbc::cdn::CdnCoreStartC2CUpload(
                         request(key, makeFile(key, 250000 + 1000 * i, 100 + i)), &callback));
    }
    for (int i = 0; i < kTasks; ++i)
        ASSERT_TRUE(callback.waitFor("many" + std::to_string(i), 60000)) << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int i = 0; i < kTasks; ++i) {
        auto results = callback.results("many" + std::to_string(i));
        ASSERT_EQ(1u, results.size()) << i;
        EXPECT_EQ(0, results[0].errCode) << i;
    }
}

class BoundaryTest : public CdnLogTest {
protected:
    void TearDown() override {
        pbc::cdn::CdnCoreUninit();
        CdnLogTest::TearDown();
    }
    taliq::test::TempDir dir;
    RecordingCallback callback;
};

TEST_F(BoundaryTest, ChecksComeInTheirOrderAndInitAppendsFolderNamesUnchanged) {
    pbc::cdn::C2CUploadRequest request;
    request.fileKey = "k";
    EXPECT_EQ(-20001, pbc::cdn::CdnCoreStartC2CUpload(request, &callback));
    EXPECT_EQ(-20001, pbc::cdn::CdnCoreSetDnsInfo(reinterpret_cast<const uint8_t*>("x"), 1));
    EXPECT_EQ(-20001, pbc::cdn::CdnCoreUninit());

    std::string root = (dir.path() / "data").string();  // no trailing separator
    ASSERT_EQ(0, pbc::cdn::CdnCoreInit(root.c_str()));
    EXPECT_TRUE(std::filesystem::is_directory(root + "cdn"));
    EXPECT_TRUE(std::filesystem::is_directory(root + "cdn/upload"));
    EXPECT_TRUE(std::filesystem::is_directory(root + "cdn/download"));
    ASSERT_EQ(0, pbc::cdn::CdnCoreInit("/elsewhere/"));
    EXPECT_EQ(1u, log().count("CDNTransportComponent already inited,ignored!"));
    EXPECT_EQ(root, pbc::cdn::rootFolder());

    EXPECT_EQ(-20003, pbc::cdn::CdnCoreStartC2CUpload(request, nullptr)) << "before availability";
    EXPECT_EQ(-5103216, pbc::cdn::CdnCoreSetDnsInfo(nullptr, 0));
    EXPECT_EQ(0, pbc::cdn::CdnCoreSetDnsInfo(reinterpret_cast<const uint8_t*>("\xff\xff"), 2));
    log().clear();
    EXPECT_EQ(-20004, pbc::cdn::CdnCoreStartC2CUpload(request, &callback));
    EXPECT_EQ(1u, log().count("cdn info is invalid,not available"));
    EXPECT_EQ(0u, callback.total());
}

}  // namespace
