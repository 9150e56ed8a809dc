// Brel upload and download of one file against the Taliq test peer, beside
// libcurl's own upload (one POST of the whole file) and download of the same
// file from the same peer in the same run. Prints each figure and the ratio
// of the times (Brel / curl; 1.0 means as fast as curl alone).
//
//   file_brel_bench [--size-mib N] [--rounds N]
//
// The Brel side includes everything the service does for a file: both digests,
// the cgi call over HTTPS, 512 KiB pieces each waiting for its reply (upload);
// the cgi call and the streamed write of the body into the target (download).
// The best round of each side counts. The upload's CPU time per MiB is shown
// too: the Brel client's (the process less the peer's threads) beside curl's.
#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <type_traits>

#include "common/base/proxy/proxy_config.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "common/network/network_state.h"
#include "common/network/session.h"
#include "peers/taliq/brel/brel_service.h"
#include "peers/taliq/cgi_service.h"
#include "peers/taliq/thread_cpu.h"
#include "service/file/brel/brel_downloader.h"
#include "service/file/brel/brel_uploader.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using taliq::logic::Result;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

template <typename Transfer>
std::shared_ptr<Result> RunOn(const std::shared_ptr<taliq::base::Thread>& thread,
                              const std::shared_ptr<Transfer>& transfer) {
    auto done = std::make_shared<std::promise<std::shared_ptr<Result>>>();
    auto finished = done->get_future();
    thread->Post([transfer, done] {
        transfer->SetCallback([done](const std::shared_ptr<Result>& r) { done->set_value(r); });
        if constexpr (std::is_base_of_v<taliq::logic::FileUploader, Transfer>) {
            transfer->Upload();
        } else {
            transfer->Download();
        }
    });
    return finished.get();
}

size_t ReadFromFile(char* buffer, size_t size, size_t count, void* user) {
    return std::fread(buffer, size, count, static_cast<std::FILE*>(user));
}

size_t WriteToFile(char* buffer, size_t size, size_t count, void* user) {
    return std::fwrite(buffer, size, count, static_cast<std::FILE*>(user));
}

size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// libcurl alone: one POST of the whole file.
bool CurlUpload(const std::string& url, const fs::path& file) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    CURL* handle = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(fs::file_size(file)));
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &ReadFromFile);
    curl_easy_setopt(handle, CURLOPT_READDATA, in);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Discard);
    CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(handle);
    curl_slist_free_all(headers);
    std::fclose(in);
    if (code != CURLE_OK || status != 200) {
        std::cerr << "curl upload: " << curl_easy_strerror(code) << ", status " << status << "\n";
    }
    return code == CURLE_OK && status == 200;
}

// libcurl alone: one GET written into a file.
bool CurlDownload(const std::string& url, const fs::path& file) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        return false;
    }
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteToFile);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, out);
    CURLcode code = curl_easy_perform(handle);
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(handle);
    bool closed = std::fclose(out) == 0;
    return code == CURLE_OK && status == 200 && closed;
}

bool SameContent(const fs::path& a, const fs::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    return std::equal(std::istreambuf_iterator<char>(x), std::istreambuf_iterator<char>(),
                      std::istreambuf_iterator<char>(y), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mib = 64;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--size-mib") == 0) {
            size_mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (std::strcmp(argv[i], "--rounds") == 0) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    char pattern[] = "/tmp/ktq-brel-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = pattern;
    ::setenv("KELTO_TALIQ_MACHINE_ROOT", (dir / "root").c_str(), 1);
    curl_global_init(CURL_GLOBAL_DEFAULT);

    auto threads = taliq::base::ThreadManager::Instance();
    threads->Start();
    taliq::network::NetworkState::CreateInstance();
    taliq::base::ProxyConfig::CreateInstance();
    int failures = 0;
    {
        taliq::peer::CgiPeer peer;
        taliq::peer::BrelService brel(peer.cgi());
        taliq::network::NetworkSettings settings;
        settings.ca_file = dir / "cacert.pem";
        settings.expected_ca_md5 = peer.WriteCaBundle(settings.ca_file);
        settings.connect_to = peer.ConnectTo();
        std::shared_ptr<taliq::network::NetworkObserver> no_observer;
        auto cgi = std::make_shared<taliq::network::CgiSession>(threads->network_thread,
                                                                no_observer, settings);
        cgi->SetVidAndSessionKey(peer.cgi().account().vid, peer.cgi().IssueSessionKey());
        auto session =
            std::make_shared<taliq::network::Session>(threads->network_thread, no_observer, settings);

        const fs::path source = dir / "source.bin";
        {
            std::mt19937_64 random(5);
            std::ofstream out(source, std::ios::binary);
            std::string block(1024 * 1024, '\0');
            for (std::uint64_t mib = 0; mib < size_mib; ++mib) {
                for (std::size_t i = 0; i < block.size(); i += 8) {
                    std::uint64_t value = random();
                    std::memcpy(&block[i], &value, 8);
                }
                out.write(block.data(), static_cast<std::streamsize>(block.size()));
            }
        }
        const std::uint64_t size = fs::file_size(source);

        // The fixed part of a Brel transfer (digests of nothing, the cgi call,
        // one round trip): a 1-byte file each way, shown beside the figures.
        const fs::path tiny = dir / "tiny.bin";
        std::ofstream(tiny, std::ios::binary) << 'x';
        double fixed_up = 1e9, fixed_down = 1e9;
        for (int round = 0; round < rounds && failures == 0; ++round) {
            auto uploader = std::make_shared<taliq::logic::BrelUploader>(cgi, session);
            uploader->SetPath(tiny);
            Clock::time_point start = Clock::now();
            auto uploaded = RunOn(threads->send_file_thread, uploader);
            fixed_up = std::min(fixed_up, Seconds(Clock::now() - start));
            auto mail_id = uploaded->GetValue<std::string>(taliq::logic::kResultFileId);
            if (!uploaded->Succeeded() || !mail_id) {
                ++failures;
                break;
            }
            auto downloader = std::make_shared<taliq::logic::BrelDownloader>(
                cgi, session, *mail_id, 1);
            downloader->SetPath(dir / "tiny-copy.bin");
            start = Clock::now();
            auto downloaded = RunOn(threads->receive_file_thread, downloader);
            fixed_down = std::min(fixed_down, Seconds(Clock::now() - start));
            failures += downloaded->Succeeded() ? 0 : 1;
        }

        double best[4] = {1e9, 1e9, 1e9, 1e9};
        double best_cpu[2] = {1e9, 1e9};
        for (int round = 0; round < rounds && failures == 0; ++round) {
            auto uploader = std::make_shared<taliq::logic::BrelUploader>(cgi, session);
            uploader->SetPath(source);
            double peer_before = brel.CpuSeconds();
            double process_before = taliq::peer::ProcessCpuSeconds();
            Clock::time_point start = Clock::now();
            auto uploaded = RunOn(threads->send_file_thread, uploader);
            double brel_up = Seconds(Clock::now() - start);
            double peer_cpu = brel.CpuSeconds() - peer_before;
            double brel_up_cpu = taliq::peer::ProcessCpuSeconds() - process_before - peer_cpu;
            auto mail_id = uploaded->GetValue<std::string>(taliq::logic::kResultFileId);
            if (!uploaded->Succeeded() || !mail_id) {
                std::cerr << "brel upload failed: " << uploaded->code << " "
                          << uploaded->transportError << " " << uploaded->serverStatus << "\n";
                ++failures;
                break;
            }

            start = Clock::now();
            double curl_cpu_before = taliq::peer::CurrentThreadCpuSeconds();
            bool curl_up_ok =
                CurlUpload("http://" + brel.upload_address() + "/sink", source);
            double curl_up = Seconds(Clock::now() - start);
            double curl_up_cpu = taliq::peer::CurrentThreadCpuSeconds() - curl_cpu_before;

            const fs::path brel_copy = dir / "brel-copy.bin";
            auto downloader = std::make_shared<taliq::logic::BrelDownloader>(cgi, session,
                                                                             *mail_id, size);
            downloader->SetPath(brel_copy);
            start = Clock::now();
            auto downloaded = RunOn(threads->receive_file_thread, downloader);
            double brel_down = Seconds(Clock::now() - start);

            const fs::path curl_copy = dir / "curl-copy.bin";
            start = Clock::now();
            bool curl_down_ok = CurlDownload(brel.PlainUrl(*mail_id), curl_copy);
            double curl_down = Seconds(Clock::now() - start);

            bool ok = curl_up_ok && curl_down_ok && downloaded->Succeeded() &&
                      SameContent(source, brel_copy) && SameContent(source, curl_copy);
            if (!ok) {
                std::cerr << "round " << round + 1 << " failed: curl upload " << curl_up_ok
                          << ", curl download " << curl_down_ok << ", brel download "
                          << downloaded->code << "/" << downloaded->transportError << "/"
                          << downloaded->serverStatus << "\n";
                ++failures;
                break;
            }
            double mib = static_cast<double>(size) / (1024 * 1024);
            std::printf("round %d: brel upload %.3f s, curl upload %.3f s, brel download %.3f s, "
                        "curl download %.3f s; upload CPU per MiB: brel client %.2f ms, "
                        "curl %.2f ms, peer %.2f ms\n",
                        round + 1, brel_up, curl_up, brel_down, curl_down,
                        1000 * brel_up_cpu / mib, 1000 * curl_up_cpu / mib, 1000 * peer_cpu / mib);
            best_cpu[0] = std::min(best_cpu[0], brel_up_cpu);
            best_cpu[1] = std::min(best_cpu[1], curl_up_cpu);
            best[0] = std::min(best[0], brel_up);
            best[1] = std::min(best[1], curl_up);
            best[2] = std::min(best[2], brel_down);
            best[3] = std::min(best[3], curl_down);
            fs::remove(brel_copy);
            fs::remove(curl_copy);
        }
        if (failures == 0) {
            double mib = static_cast<double>(size) / (1024 * 1024);
            std::printf("file: %.0f MiB, best of %d rounds\n", mib, rounds);
            std::printf("upload:   brel %.3f s (%.1f MiB/s), curl %.3f s (%.1f MiB/s), "
                        "ratio brel/curl %.2f\n",
                        best[0], mib / best[0], best[1], mib / best[1], best[0] / best[1]);
            std::printf("download: brel %.3f s (%.1f MiB/s), curl %.3f s (%.1f MiB/s), "
                        "ratio brel/curl %.2f\n",
                        best[2], mib / best[2], best[3], mib / best[3], best[2] / best[3]);
            std::printf("upload CPU per MiB: brel client %.2f ms, curl %.2f ms, ratio %.2f\n",
                        1000 * best_cpu[0] / mib, 1000 * best_cpu[1] / mib,
                        best_cpu[0] / best_cpu[1]);
            std::printf("fixed cost of a 1-byte file: brel upload %.3f s, brel download %.3f s\n",
                        fixed_up, fixed_down);
        }
        // Let the sessions go on the network thread before it stops.
        cgi.reset();
        session.reset();
        std::promise<void> drained;
        threads->network_thread->Post([&] { drained.set_value(); });
        drained.get_future().wait();
    }
    threads->Stop();
    curl_global_cleanup();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return failures == 0 ? 0 : 1;
}
