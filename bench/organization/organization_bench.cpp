// One organisation pass of 100,000 users and 1,000 departments: both files
// written in code page 936, their MD5 taken, both uploaded over HTTPS to the
// Taliq test peer (which decodes them) and the sync request sent. The
// reference, in the same run: the same bytes written with a plain stream and
// posted with a bare libcurl easy handle to the same peer, which is what the
// transfer costs whatever the code around it. The figure to reach: a pass
// under 5 s on the team's machine.
//
//   bench_organization [--users N] [--departments N] [--runs R]
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "common/base/hash/md5.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "common/network/network_settings.h"
#include "peers/taliq/cgi_service.h"
#include "service/config/config_manager.h"
#include "service/organization/model/kelto_records.h"
#include "service/organization/orgsync/organization_files.h"
#include "service/organization/orgsync/organization_uploader.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace taliq;

// Stands in for the database monitor with two lists fixed at construction. Both getters return by
// value, so each call copies a list of shared pointers while the records themselves stay shared.
class FixedDatabase : public logic::DatabaseMonitorInterface {
public:
    FixedDatabase(logic::KeltoDepartmentList departments, logic::KeltoUserList users)
        : departments_(std::move(departments)), users_(std::move(users)) {}
    bool Initialize() override { return true; }
    void Start() override {}
    void Stop() override {}
    // The listener is dropped, so a pass starts only when OurPass calls Upload().
    void AddListener(std::function<void()>) override {}
    logic::KeltoUserList GetAccounts() const override { return users_; }
    logic::KeltoDepartmentList GetDepartments() const override { return departments_; }
    // Both versions stay at 1, which differs from the 0 that main stores in the config before each
    // run.
    std::int32_t GetDepartmentVersion() const override { return 1; }
    std::int32_t GetUserVersion() const override { return 1; }

private:
    logic::KeltoDepartmentList departments_;
    logic::KeltoUserList users_;
};

// Widens byte by byte, so it is right for ASCII only; the Chinese text in the generators is
// therefore written as u"" literals.
std::u16string Wide(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

// Builds a two-level tree with ids from 1 up to count.
logic::KeltoDepartmentList MakeDepartments(int count) {
    logic::KeltoDepartmentList departments;
    for (int i = 1; i <= count; ++i) {
        auto department = std::make_shared<model::KeltoDepartment>();
        department->id = i;
        // The first ten departments are roots with parent 0, and later ones hang under ids 1 to
        // 10. Department 25 gets parent 1 + 5 = 6, so a parent precedes its children in the list
        // and no cycle can form.
        department->parentId = i <= 10 ? 0 : 1 + i % 10;
        // Chinese characters take two bytes each in code page 936, so the names give the
        // conversion real work and the file a realistic size.
        department->name = u"研发部门" + Wide(std::to_string(i));
        department->sortOrder = static_cast<std::int16_t>(i % 100);
        departments.push_back(department);
    }
    return departments;
}

logic::KeltoUserList MakeUsers(int count, int departments) {
    logic::KeltoUserList users;
    for (int i = 1; i <= count; ++i) {
        auto user = std::make_shared<model::KeltoUser>();
        const std::string n = std::to_string(i);
        user->id = i;
        user->account = Wide("user" + n);
        user->name = u"张伟" + Wide(n);
        // Pads the number to eight digits, giving eleven in all: user 42 becomes 13800000042. The
        // min keeps the unsigned subtraction from wrapping when the number has more than eight
        // digits.
        user->mobile = Wide("138" + std::string(8 - std::min<std::size_t>(8, n.size()), '0') + n);
        user->email = Wide("user" + n + "@example.com");
        user->position = u"高级工程师";
        user->gender = static_cast<std::int16_t>(i % 2);
        user->password = Wide("e14fcd72fc01736928c70c08a0328de5");
        user->phone = Wide("010-6" + n);
        user->level = i % 5;
        // The leading 0 matches no generated department, since ids start at 1. The other two
        // spread users over the departments and can coincide: with 1,000 departments user 3 gets 4
        // and 22, but user 500 gets 501 twice.
        user->departmentIds = {0, 1 + i % departments, 1 + (i * 7) % departments};
        users.push_back(user);
    }
    return users;
}

// Times one pass from the calling thread: it posts the work to the logic thread and blocks until
// the callback delivers a result. The thread hop is part of the measured time.
double OurPass(const std::shared_ptr<logic::OrganizationUploader>& uploader, bool& ok) {
    std::promise<std::shared_ptr<logic::Result>> done;
    const auto start = Clock::now();
    base::ThreadManager::Instance()->logic_thread->Post([&] {
        // The callback is set before Upload() so that a result cannot arrive with nobody
        // listening. A promise takes one value only; a second call would throw. The captures by
        // reference hold because the caller waits on the future.
        uploader->SetCallback([&](const std::shared_ptr<logic::Result>& result) {
            done.set_value(result);
        });
        uploader->Upload();
    });
    auto result = done.get_future().get();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ok = result->Succeeded();
    return seconds;
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) {
    // Reporting the full size tells libcurl the data was consumed; a smaller number would abort
    // the transfer with a write error.
    return size * count;
}

// Writes the bytes, takes their MD5 and posts them as the form part "file".
bool BarePost(CURL* easy, const network::NetworkSettings& settings, curl_slist* connect_to,
              const fs::path& path, const std::string& bytes, int type, const std::string& key) {
    {
        // The inner scope closes the stream, which flushes the bytes to disk before the file is
        // read back for its MD5 and again by libcurl.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::ifstream in(path, std::ios::binary);
    const std::string md5 = base::MD5(in).HexDigest();
    const std::string url = "https://proxycgi.taliq.com/cgi-bin/tq_upload_kf_clientkey?client_key=" +
                            key + "&type=" + std::to_string(type) +
                            "&size=" + std::to_string(bytes.size()) + "&md5=" + md5;
    curl_mime* mime = curl_mime_init(easy);
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, "file");
    // libcurl reads the file while the transfer runs, so it must stay in place until
    // curl_easy_perform returns.
    curl_mime_filedata(part, path.c_str());
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file.c_str());
    // Sends the connection to the test peer while the URL keeps its host name, which TLS still
    // checks against the certificate. libcurl does not copy this list, so main frees it after the
    // handle.
    curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
    // An empty string turns proxies off, including any set in environment variables, which would
    // otherwise distort the figure.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // No 100-continue round (and its one-second wait), as the session sends.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    const CURLcode code = curl_easy_perform(easy);
    // The handle is reused for the next post, so it must let go of the header list before the list
    // is freed.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_mime_free(mime);
    // An HTTP error status still counts as a completed transfer for libcurl, so the status is
    // checked as well.
    return code == CURLE_OK && status == 200;
}

}  // namespace

int main(int argc, char** argv) {
    int user_count = 100000;
    int department_count = 1000;
    int runs = 3;
    // Options are read in pairs; an unknown name is skipped with its value, and a last name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--users") {
            user_count = std::max(1, std::atoi(argv[i + 1]));
        } else if (key == "--departments") {
            // Text that is not a number gives 0 from atoi and is raised to 1. MakeUsers divides by
            // this count, so it must not be zero.
            department_count = std::max(1, std::atoi(argv[i + 1]));
        } else if (key == "--runs") {
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    // The process id keeps the folders of benches running at the same time apart.
    const fs::path dir = fs::temp_directory_path() / ("bench_org_" + std::to_string(::getpid()));
    fs::create_directories(dir / "config");
    auto threads = base::ThreadManager::Instance();
    threads->Start();
    int status = 0;
    {
        peer::CgiPeer peer;
        network::NetworkSettings settings;
        settings.ca_file = dir / "cacert.pem";
        // The bundle is written to the path set just above, and the session is created only once
        // all these settings are filled in.
        settings.expected_ca_md5 = peer.WriteCaBundle(settings.ca_file);
        settings.connect_to = peer.ConnectTo();
        auto cgi = std::make_shared<network::CgiSession>(threads->network_thread, nullptr, settings);
        cgi->SetVidAndSessionKey(peer.cgi().account().vid, peer.cgi().IssueSessionKey());
        const std::string key = peer.cgi().account().client_key;
        {
            // The scope closes the key file before the config manager and uploader are given its
            // folder. The reference posts use the same key.
            std::ofstream out(dir / "config" / logic::kClientKeyFileName);
            out << "client_key:" << key << "\r\n";
        }
        auto config = std::make_shared<logic::ConfigManager>(dir / "config");
        const auto departments = MakeDepartments(department_count);
        const auto users = MakeUsers(user_count, department_count);
        auto database = std::make_shared<FixedDatabase>(departments, users);

        curl_slist* connect_to = nullptr;
        for (const auto& entry : settings.connect_to) {
            connect_to = curl_slist_append(connect_to, entry.c_str());
        }
        CURL* easy = curl_easy_init();
        // The best run of each side counts, so both start above any real time.
        double ours = 1e9;
        double reference = 1e9;
        bool all_ok = true;
        for (int run = 0; run < runs; ++run) {
            // Puts the stored versions back to 0, below the database's 1, so that a later run
            // starts from the same state as the first.
            config->SetLastDepartmentVersion(0);
            config->SetLastUserVersion(0);
            auto uploader = std::make_shared<logic::OrganizationUploader>(config, cgi, database,
                                                                          dir / "config");
            bool ok = false;
            ours = std::min(ours, OurPass(uploader, ok));
            all_ok = all_ok && ok;

            // The contents are built before the clock starts, so the reference leaves out the cost
            // of building them, while our pass includes it.
            const std::string department_bytes = logic::BuildDepartmentCsv(departments);
            const std::string user_bytes = logic::BuildUserCsv(departments, users);
            const auto start = Clock::now();
            // The posts stand before all_ok in the chain, so an earlier failure does not skip
            // them. If the department post fails, the user post is not made and the run counts as
            // failed.
            all_ok = BarePost(easy, settings, connect_to, dir / "Department.csv", department_bytes,
                              1, key) &&
                     BarePost(easy, settings, connect_to, dir / "User.csv", user_bytes, 2, key) &&
                     all_ok;
            reference =
                std::min(reference, std::chrono::duration<double>(Clock::now() - start).count());
        }
        curl_easy_cleanup(easy);
        curl_slist_free_all(connect_to);
        const auto uploads = peer.cgi().Uploads();
        // The user file is the last thing each run posts, so the last upload gives its size.
        const std::size_t user_file_bytes =
            uploads.empty() ? 0 : uploads.back().content.size();
        std::printf("organisation pass: %d users, %d departments, user file %zu bytes\n",
                    user_count, department_count, user_file_bytes);
        std::printf("  ours (build, write, MD5, two uploads, sync): %.3f s (target under 5 s)\n",
                    ours);
        std::printf("  reference (plain write, MD5, two bare libcurl posts): %.3f s\n", reference);
        std::printf("  ratio ours / reference: %.2f\n", ours / reference);
        // Only a failed pass or post changes the exit code; missing the time target does not.
        if (!all_ok) {
            std::fprintf(stderr, "a pass or a reference post failed\n");
            status = 1;
        }
        // The session reference goes while the threads still run, then they stop. The peer was
        // declared first in this block, so it is destroyed last, and the folder is removed after
        // that.
        cgi.reset();
        threads->Stop();
    }
    fs::remove_all(dir);
    return status;
}
