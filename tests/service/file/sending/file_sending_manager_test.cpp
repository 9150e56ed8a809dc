/*
 * Sends files from a store on disk through FileSendingManager and checks what the CDN and Brel
 * peers received and what stays in the upload folder. A send copies the store file, uploads the
 * copy and removes it on success; after a failed upload the copy stays for the next attempt.
 * SendAll waits for its callbacks, while the cleaner test calls Send directly because it has to
 * act during an upload that is held back. The id rule and the store's path layout are also checked
 * without a manager.
 */
#include "service/file/sending/file_sending_manager.h"

#include <gtest/gtest.h>

#include "common/base/system/text.h"
#include "common/protocol/model/taliq_file.h"
#include "service/file/cdn_fixture.h"
#include "service/file/image_files.h"
#include "service/cleaner/temp_file_cleaner.h"
#include "service/file/sending/direct_file_fetcher.h"
#include "service/message/model/kelto_message.h"
#include "support/log_capture.h"

namespace taliq {
namespace {

using logic::FileSendingManager;
using model::KeltoFile;
using peer::BrelPieceFault;
using test::Codes;
using test::CodesOf;

// The id is wide in KeltoFile, while the tests write it as UTF-8. `kind` decides the route: kImage
// goes to the CDN, kFile to Brel.
std::shared_ptr<KeltoFile> MakeKeltoFile(const std::string& id, std::int32_t kind) {
    auto file = std::make_shared<KeltoFile>();
    file->fileId = base::Utf8ToWide(id);
    file->kind = kind;
    return file;
}

// Regular files below `folder`, recursively.
std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error_code overloads a missing folder gives an empty list instead of an exception,
    // so the helper can be used before anything was ever copied.
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // is_regular_file follows links, so a link to nowhere would be missed without the second
        // test. Directories are not listed: an empty result means no files, though folders may
        // remain.
        if (it->is_regular_file() || it->is_symlink()) {
            files.push_back(it->path());
        }
    }
    return files;
}

class FileSendingManagerTest : public test::CdnFixture {
protected:
    void SetUp() override {
        test::CdnFixture::SetUp();
        // As no CDN rules are set here, image uploads wait until a test calls Configure. The tests
        // that send only kFile go through Brel and do without it.
        MakeCdnManager(CdnOptions());
        logic::FileSendingManagerOptions options;
        options.temp_dir = files_ / "temp";
        // The root from which an id is resolved to a file below Files/Common; the copies go to
        // temp_dir instead.
        options.install_dir = store_.install();
        manager_ = std::make_shared<FileSendingManager>(options);
        ASSERT_TRUE(manager_->Initialize(cgi_session_, session_, cdn_));
    }

    void TearDown() override {
        manager_.reset();
        test::CdnFixture::TearDown();
    }

    // Sends the files at once; waits for every callback, each exactly once and
    // on the send-file thread.
    std::vector<std::shared_ptr<logic::Result>> SendAll(
        const std::vector<std::shared_ptr<KeltoFile>>& files) {
        struct Shared {
            std::mutex mutex;
            std::condition_variable changed;
            std::vector<std::shared_ptr<logic::Result>> results;
            std::vector<int> calls;
        };
        // Shared with the callbacks, so one that arrives after the wait has run out still writes
        // to live memory.
        auto shared = std::make_shared<Shared>();
        shared->results.resize(files.size());
        shared->calls.resize(files.size());
        auto thread = SendFileThread();
        for (std::size_t i = 0; i < files.size(); ++i) {
            manager_->Send(files[i], [shared, i, thread](const std::shared_ptr<logic::Result>& r) {
                EXPECT_EQ(platform::CurrentThreadId(), thread->id());
                std::lock_guard<std::mutex> lock(shared->mutex);
                shared->results[i] = r;
                ++shared->calls[i];
                shared->changed.notify_all();
            });
        }
        std::unique_lock<std::mutex> lock(shared->mutex);
        // This function returns a value, which rules out ASSERT. After a timeout it goes on, and
        // the result of a file that never reported is null.
        EXPECT_TRUE(shared->changed.wait_for(lock, std::chrono::seconds(60), [&] {
            // Asks for at least one call per file, so a double callback cannot upset the wait; the
            // exact count is checked after the drain.
            return std::all_of(shared->calls.begin(), shared->calls.end(),
                               [](int c) { return c > 0; });
        }));
        // The callbacks take this mutex on the thread about to be drained, so it must not be held
        // meanwhile.
        lock.unlock();
        test::Drain(thread);
        lock.lock();
        for (int calls : shared->calls) {
            EXPECT_EQ(calls, 1);
        }
        return shared->results;
    }

    std::shared_ptr<logic::Result> SendOne(const std::shared_ptr<KeltoFile>& file) {
        return SendAll({file})[0];
    }

    // A copy left here by a failed send is named by its id alone, without the store's two-letter
    // folder and ".dat".
    std::filesystem::path upload_dir() { return files_ / "temp" / "UploadFiles"; }

    std::shared_ptr<FileSendingManager> manager_;
};

TEST_F(FileSendingManagerTest, AnImageGoesThroughTheCdnAndADocumentThroughBrel) {
    Configure();
    ASSERT_TRUE(test::WriteImage(files_ / "photo.jpg", 900, 700, {200, 100, 50}));
    const std::string image = test::ReadFile(files_ / "photo.jpg");
    const std::string document = test::RandomBytes(1200000, 3);
    // These ids also use the hyphen and the underscore, the two signs the store's alphabet has
    // besides letters and digits.
    store_.Put("IMG-01", image);
    store_.Put("DOC_01", document);

    auto results = SendAll({MakeKeltoFile("IMG-01", KeltoFile::kImage),
                            MakeKeltoFile("DOC_01", KeltoFile::kFile)});
    ASSERT_TRUE(results[0] && results[1]);

    EXPECT_EQ(CodesOf(*results[0]), Codes{});
    auto cdn_id = results[0]->GetValue<std::string>(logic::kResultFileId);
    auto cdn_key = results[0]->GetValue<std::string>(logic::kResultFileKey);
    // CdnDownloader takes a key beside the file id, so the result has to carry both. The key is 32
    // characters long, like the hex key used for downloads.
    ASSERT_TRUE(cdn_id && cdn_key);
    EXPECT_EQ(cdn_key->size(), 32u);
    EXPECT_EQ(cdn_server_->storedFile(*cdn_id), image);
    EXPECT_EQ(results[0]->GetValue<model::TaliqFile::Type>(logic::kResultFileType),
              model::TaliqFile::kCdnImage);

    EXPECT_EQ(CodesOf(*results[1]), Codes{});
    auto mail_id = results[1]->GetValue<std::string>(logic::kResultFileId);
    ASSERT_TRUE(mail_id);
    EXPECT_EQ(results[1]->GetValue<std::uint64_t>(logic::kResultFileSize), document.size());
    EXPECT_EQ(results[1]->GetValue<model::TaliqFile::Type>(logic::kResultFileType),
              model::TaliqFile::kBrelFile);
    auto stored = brel_->File(*mail_id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->complete);
    EXPECT_EQ(stored->content, document);
    // MakeKeltoFile sets no name, and the upload goes out under the id.
    EXPECT_EQ(stored->name, "DOC_01");

    // Copies and thumbnails are gone; the store is untouched.
    EXPECT_TRUE(FilesBelow(upload_dir()).empty());
    EXPECT_EQ(test::ReadFile(store_.common() / "IM" / "IMG-01.dat"), image);
    EXPECT_EQ(manager_->in_flight(), 0u);
}

TEST_F(FileSendingManagerTest, AFailedUploadKeepsTheCopyAndTheNextAttemptReusesIt) {
    // Has to be in place before the first send. The result codes do not tell a reused copy from a
    // fresh one, so the log line is what shows it.
    test::LogCapture log;
    const std::string document = test::RandomBytes(5000, 4);
    store_.Put("DOC02", document);
    brel_->SetPieceFault({BrelPieceFault::Kind::kNotFound});

    auto failed = SendOne(MakeKeltoFile("DOC02", KeltoFile::kFile));
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->Succeeded());
    EXPECT_EQ(failed->serverStatus, 404);
    // A failed send hands out no values at all, so no caller can pick up the id of an unfinished
    // upload.
    EXPECT_TRUE(failed->values.empty());
    EXPECT_EQ(FilesBelow(upload_dir()), std::vector<std::filesystem::path>{upload_dir() / "DOC02"});
    EXPECT_EQ(test::ReadFile(upload_dir() / "DOC02"), document);

    brel_->SetPieceFault({});
    auto sent = SendOne(MakeKeltoFile("DOC02", KeltoFile::kFile));
    ASSERT_TRUE(sent);
    EXPECT_EQ(CodesOf(*sent), Codes{});
    EXPECT_TRUE(FilesBelow(upload_dir()).empty());
    std::vector<std::string> texts = log.Texts();
    // Exactly one match over both sends: the first had no copy to reuse, the second found the one
    // left behind.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) {
                                return t.find(" Fetch kelto file finished. Reused: 1.") !=
                                       std::string::npos;
                            }),
              1);
}

TEST_F(FileSendingManagerTest, AChangedStoreFileIsCopiedAgain) {
    store_.Put("DOC03", "old content");
    // The failed send is needed to leave a copy of the old text behind; without it there would be
    // nothing stale to reuse.
    brel_->SetPieceFault({BrelPieceFault::Kind::kNotFound});
    ASSERT_FALSE(SendOne(MakeKeltoFile("DOC03", KeltoFile::kFile))->Succeeded());
    brel_->SetPieceFault({});
    // The new text is 19 bytes long against 11, so the copy and the store file differ in size as
    // well as in content.
    store_.Put("DOC03", "new content, longer");

    auto sent = SendOne(MakeKeltoFile("DOC03", KeltoFile::kFile));
    ASSERT_TRUE(sent);
    auto stored = brel_->File(*sent->GetValue<std::string>(logic::kResultFileId));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->content, "new content, longer");
}

TEST_F(FileSendingManagerTest, TwoSendsOfOneFileEachKeepTheirOwnCopy) {
    const std::string document = test::RandomBytes(3 * 1024 * 1024, 5);
    store_.Put("DOC04", document);
    // Three sends of one id are queued together. If they shared a single copy, the first to finish
    // could remove it while another was still reading it.
    auto results = SendAll({MakeKeltoFile("DOC04", KeltoFile::kFile),
                            MakeKeltoFile("DOC04", KeltoFile::kFile),
                            MakeKeltoFile("DOC04", KeltoFile::kFile)});
    for (const auto& result : results) {
        ASSERT_TRUE(result);
        EXPECT_EQ(CodesOf(*result), Codes{});
        auto stored = brel_->File(*result->GetValue<std::string>(logic::kResultFileId));
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->content, document);
    }
    EXPECT_TRUE(FilesBelow(upload_dir()).empty());
}

TEST_F(FileSendingManagerTest, TheCleanerLeavesACopyAloneWhileItIsUploaded) {
    ASSERT_TRUE(test::WriteImage(files_ / "old.jpg", 300, 200, {1, 2, 3}));
    const std::string image = test::ReadFile(files_ / "old.jpg");
    auto stored = store_.Put("OLD1", image);
    // A store file from long ago: its copy carries that time.
    std::filesystem::last_write_time(
        stored, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));

    // A promise can only be moved; holding it by shared_ptr keeps the callback copyable.
    auto outcomes = std::make_shared<std::promise<std::shared_ptr<logic::Result>>>();
    manager_->Send(MakeKeltoFile("OLD1", KeltoFile::kImage),
                   [outcomes](const std::shared_ptr<logic::Result>& r) { outcomes->set_value(r); });
    // Without rules the upload waits, its copy in place.
    ASSERT_TRUE(test::WaitUntil([&] { return cdn_->parked_tasks() == 1; }));
    logic::TempFileCleanerOptions options;
    options.temp_dir = files_ / "temp";
    options.interval_seconds = 60;
    options.thread = LogicThread();
    auto cleaner = std::make_shared<logic::TempFileCleaner>(options);
    // Called directly, so the test need not wait for the interval. The copy carries a time 30 days
    // back, and its age alone would make it due for removal; it has to survive because it is in
    // use.
    cleaner->Clean();
    EXPECT_EQ(test::ReadFile(upload_dir() / "OLD1"), image);

    // Only now can the upload go on, and it depends on the copy the cleaner left in place. The
    // comparison at the end shows that the whole image arrived.
    Configure();
    // The callback may have run before this line; the promise keeps its value until the future is
    // taken.
    auto future = outcomes->get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto result = future.get();
    ASSERT_TRUE(result);
    EXPECT_EQ(CodesOf(*result), Codes{});
    EXPECT_EQ(cdn_server_->storedFile(*result->GetValue<std::string>(logic::kResultFileId)), image);
}

TEST_F(FileSendingManagerTest, HostileIdsReadNothingOutsideTheStore) {
    // Files where a joined path would lead, and a link inside the store that
    // leads out of it.
    test::WriteFile(store_.install() / "x.dat", "outside x");
    test::WriteFile(store_.install() / "Files" / "etc.dat", "outside etc");
    test::WriteFile(files_ / "secret.dat", "secret");
    std::filesystem::create_directories(store_.common() / "LN");
    std::filesystem::create_symlink(files_ / "secret.dat", store_.common() / "LN" / "LNK.dat");
    std::filesystem::create_directories(store_.common() / "DI" / "DIR.dat");

    // "LNK", "DIR" and "MISSING" are well-formed ids, so they have to fail at the file itself: a
    // link, a directory, and nothing there. The others break the rule on length or alphabet.
    const std::vector<std::string> ids = {"",   "A",           "../x", "AB/../../etc",
                                          "/etc/passwd", "LNK", "DIR",  "AB CD",
                                          std::string(65, 'A'), "MISSING"};
    std::vector<std::shared_ptr<KeltoFile>> files;
    for (const std::string& id : ids) {
        files.push_back(MakeKeltoFile(id, KeltoFile::kFile));
    }
    auto results = SendAll(files);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_TRUE(results[i]) << ids[i];
        EXPECT_EQ(CodesOf(*results[i]), (Codes{3, 0, 0, 0})) << ids[i];
    }
    // No copy was made and no upload was announced to the cgi peer, so the ids were turned down
    // ahead of both steps.
    EXPECT_TRUE(FilesBelow(upload_dir()).empty());
    EXPECT_TRUE(cgi_peer_->cgi().RecordsFor("tq_brelcreate").empty());
}

TEST(DirectFileFetcherTest, OnlyTheStoresAlphabetIsAnId) {
    struct Case {
        std::u16string id;
        bool valid;
    };
    // An id has 2 to 64 characters out of ASCII letters, digits, hyphen and underscore. Both edges
    // are covered: 64 passes, 65 and 1 do not. The dot is outside the alphabet, which rules out
    // ".." as well as an extension. The explicit length 5 keeps the zero character inside the
    // string, where a plain literal would end at "AB".
    const std::vector<Case> cases = {
        {u"AB", true},           {u"AB12", true},         {u"a-b_C9", true},
        {std::u16string(64, u'z'), true},                  {u"", false},
        {u"A", false},           {std::u16string(65, u'z'), false},
        {u"../x", false},        {u"AB/CD", false},       {u"AB\\CD", false},
        {u"AB.dat", false},      {u"AB\u00e9", false},    {std::u16string(u"AB\0CD", 5), false},
        {u"..", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(logic::DirectFileFetcher::IsValidFileId(c.id), c.valid)
            << base::WideToUtf8(c.id);
    }
    logic::DirectFileFetcher fetcher("/opt/kelto");
    // The first two characters name the folder, then come the whole id and ".dat": AB12 gives
    // AB/AB12.dat. This is why an id needs at least two characters.
    EXPECT_EQ(fetcher.SourcePath("AB12"), "/opt/kelto/Files/Common/AB/AB12.dat");
}

}  // namespace
}  // namespace taliq
