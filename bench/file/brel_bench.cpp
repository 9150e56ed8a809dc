// Brel upload and download of one file against the Taliq test peer, beside
// libcurl alone moving the same bytes to and from the same peer in the same
// round: the same packets posted one at a time on one kept-alive handle, one
// POST of the whole file, and one GET. Prints each figure and the ratio of the
// times (Brel / curl; 1.0 means as fast as curl alone), and the upload's floor:
// the file's MD5, which must be whole before the first piece can leave, plus
// curl's time for the bytes.
//
//   file_brel_bench [--size-mib N] [--rounds N]
//
// The Brel side includes everything the service does for a file: both digests,
// the cgi call over HTTPS, 512 KiB pieces each waiting for its reply (upload);
// the cgi call and the streamed write of the body into the target (download).
// The best round of each side counts, the median is shown beside it. The
// upload's CPU time per MiB is shown too: the Brel client's (the process less
// the peer's threads) beside curl's.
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
#include <utility>
#include <vector>

#include "common/base/proxy/proxy_config.h"
#include "common/base/thread/thread_manager.h"
#include "common/network/cgi_session.h"
#include "common/network/network_state.h"
#include "common/network/session.h"
#include "peers/taliq/brel/brel_service.h"
#include "peers/taliq/cgi_service.h"
#include "peers/taliq/thread_cpu.h"
#include "common/base/hash/md5.h"
#include "service/file/brel/brel_downloader.h"
#include "service/file/brel/brel_packet.h"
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

// libcurl alone doing the transfer Brel does, less Brel's digests: every
// piece of the file read into its packet behind the same head and posted to
// the same peer, one at a time, each waiting for its answer, on one handle
// kept alive across pieces and rounds, as the session keeps its connection.
bool CurlPieces(CURL* handle, const std::string& url, const fs::path& file) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    const std::uint64_t size = fs::file_size(file);
    taliq::protocol::BrelUploadDataRequestPackage package;
    package.upload_key = std::string(16, 'k');
    package.sha1 = std::string(20, 's');
    package.file_size = size;
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
    headers = curl_slist_append(headers, "Content-Type: application/octet-stream");
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_POST, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Discard);
    std::string packet;
    bool ok = true;
    std::uint64_t offset = 0;
    do {
        std::uint64_t length = std::min(taliq::protocol::kBrelMaxPieceSize, size - offset);
        package.offset = offset;
        packet = taliq::protocol::EncodeBrelUploadRequestHead(package, length, length);
        std::size_t head = packet.size();
        packet.resize(head + length);
        ok = std::fread(packet.data() + head, 1, length, in) == length;
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, packet.data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(packet.size()));
        CURLcode code = ok ? curl_easy_perform(handle) : CURLE_READ_ERROR;
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        ok = code == CURLE_OK && status == 200;
        offset += length;
    } while (ok && offset < size);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    std::fclose(in);
    return ok;
}

// The file's MD5 alone, read as the uploader reads it: the part of a Brel
// upload that must end before the first piece can leave.
double Md5Seconds(const fs::path& file) {
    Clock::time_point start = Clock::now();
    std::ifstream in(file, std::ios::binary);
    taliq::base::MD5 md5;
    std::vector<char> block(taliq::protocol::kBrelMaxPieceSize);
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        md5.Update(block.data(), static_cast<std::size_t>(in.gcount()));
    }
    md5.HexDigest();
    return Seconds(Clock::now() - start);
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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

        // Per round: brel upload, curl with the same pieces, curl with one POST,
        // the file's MD5 alone, brel download, curl download.
        enum { kBrelUp, kCurlPieces, kCurlWhole, kMd5, kBrelDown, kCurlDown, kFigures };
        std::vector<double> times[kFigures];
        double best_cpu[2] = {1e9, 1e9};
        CURL* pieces_handle = curl_easy_init();
        for (int round = 0; round < rounds && failures == 0; ++round) {
            // Each pair runs in both orders, every other round, so that what
            // one side leaves behind (page cache, a busy peer) weighs on both.
            const bool brel_first = round % 2 == 0;
            double brel_up = 0, peer_cpu = 0, brel_up_cpu = 0;
            std::shared_ptr<Result> uploaded;
            auto brel_upload = [&] {
                auto uploader = std::make_shared<taliq::logic::BrelUploader>(cgi, session);
                uploader->SetPath(source);
                double peer_before = brel.CpuSeconds();
                double process_before = taliq::peer::ProcessCpuSeconds();
                Clock::time_point start = Clock::now();
                uploaded = RunOn(threads->send_file_thread, uploader);
                brel_up = Seconds(Clock::now() - start);
                // Settles the peer's checks, whose threads count when they end.
                brel.Pieces();
                peer_cpu = brel.CpuSeconds() - peer_before;
                brel_up_cpu = taliq::peer::ProcessCpuSeconds() - process_before - peer_cpu;
            };
            const std::string sink = "http://" + brel.upload_address() + "/sink";
            double curl_pieces = 0, curl_up_cpu = 0, curl_whole = 0, md5_alone = 0;
            bool curl_pieces_ok = false, curl_up_ok = false;
            auto references = [&] {
                Clock::time_point start = Clock::now();
                double curl_cpu_before = taliq::peer::CurrentThreadCpuSeconds();
                curl_pieces_ok = CurlPieces(pieces_handle, sink, source);
                curl_pieces = Seconds(Clock::now() - start);
                curl_up_cpu = taliq::peer::CurrentThreadCpuSeconds() - curl_cpu_before;
                start = Clock::now();
                curl_up_ok = CurlUpload(sink, source);
                curl_whole = Seconds(Clock::now() - start);
                md5_alone = Md5Seconds(source);
            };
            if (brel_first) {
                brel_upload();
                references();
            } else {
                references();
                brel_upload();
            }
            auto mail_id = uploaded->GetValue<std::string>(taliq::logic::kResultFileId);
            if (!uploaded->Succeeded() || !mail_id) {
                std::cerr << "brel upload failed: " << uploaded->code << " "
                          << uploaded->transportError << " " << uploaded->serverStatus << "\n";
                ++failures;
                break;
            }

            const fs::path brel_copy = dir / "brel-copy.bin";
            double brel_down = 0;
            std::shared_ptr<Result> downloaded;
            auto brel_download = [&] {
                auto downloader = std::make_shared<taliq::logic::BrelDownloader>(cgi, session,
                                                                                 *mail_id, size);
                downloader->SetPath(brel_copy);
                Clock::time_point start = Clock::now();
                downloaded = RunOn(threads->receive_file_thread, downloader);
                brel_down = Seconds(Clock::now() - start);
            };
            const fs::path curl_copy = dir / "curl-copy.bin";
            double curl_down = 0;
            bool curl_down_ok = false;
            auto curl_download = [&] {
                Clock::time_point start = Clock::now();
                curl_down_ok = CurlDownload(brel.PlainUrl(*mail_id), curl_copy);
                curl_down = Seconds(Clock::now() - start);
            };
            if (brel_first) {
                brel_download();
                curl_download();
            } else {
                curl_download();
                brel_download();
            }

            bool ok = curl_pieces_ok && curl_up_ok && curl_down_ok && downloaded->Succeeded() &&
                      SameContent(source, brel_copy) && SameContent(source, curl_copy);
            if (!ok) {
                std::cerr << "round " << round + 1 << " failed: curl pieces " << curl_pieces_ok
                          << ", curl upload " << curl_up_ok << ", curl download " << curl_down_ok
                          << ", brel download " << downloaded->code << "/"
                          << downloaded->transportError << "/" << downloaded->serverStatus << "\n";
                ++failures;
                break;
            }
            double mib = static_cast<double>(size) / (1024 * 1024);
            std::printf("round %d: brel upload %.3f s, curl same pieces %.3f s, curl one POST "
                        "%.3f s, file MD5 alone %.3f s, brel download %.3f s, curl download "
                        "%.3f s; upload CPU per MiB: brel client %.2f ms, curl %.2f ms, peer "
                        "%.2f ms\n",
                        round + 1, brel_up, curl_pieces, curl_whole, md5_alone, brel_down,
                        curl_down, 1000 * brel_up_cpu / mib, 1000 * curl_up_cpu / mib,
                        1000 * peer_cpu / mib);
            best_cpu[0] = std::min(best_cpu[0], brel_up_cpu);
            best_cpu[1] = std::min(best_cpu[1], curl_up_cpu);
            for (auto [figure, value] : {std::pair{kBrelUp, brel_up}, {kCurlPieces, curl_pieces},
                                         {kCurlWhole, curl_whole}, {kMd5, md5_alone},
                                         {kBrelDown, brel_down}, {kCurlDown, curl_down}}) {
                times[figure].push_back(value);
            }
            fs::remove(brel_copy);
            fs::remove(curl_copy);
        }
        curl_easy_cleanup(pieces_handle);
        if (failures == 0) {
            double mib = static_cast<double>(size) / (1024 * 1024);
            auto best = [&](int figure) {
                return *std::min_element(times[figure].begin(), times[figure].end());
            };
            auto median = [&](int figure) { return Median(times[figure]); };
            std::printf("file: %.0f MiB, best of %d rounds (median in brackets)\n", mib, rounds);
            auto compare = [&](const char* label, int figure, const char* reference, int ref) {
                std::printf("%s brel %.3f s (%.1f MiB/s), %s %.3f s (%.1f MiB/s), "
                            "ratio brel/curl %.2f [%.2f]\n",
                            label, best(figure), mib / best(figure), reference, best(ref),
                            mib / best(ref), best(figure) / best(ref),
                            median(figure) / median(ref));
            };
            compare("upload:  ", kBrelUp, "curl same pieces", kCurlPieces);
            compare("upload:  ", kBrelUp, "curl one POST", kCurlWhole);
            // The file's MD5 must be whole before the upload is created, and the
            // pieces can only follow: no Brel upload beats MD5 + transfer.
            std::printf("upload floor: file MD5 alone %.3f s; (MD5 + curl same pieces) / curl "
                        "%.2f, (MD5 + curl one POST) / curl %.2f\n",
                        best(kMd5), (best(kMd5) + best(kCurlPieces)) / best(kCurlPieces),
                        (best(kMd5) + best(kCurlWhole)) / best(kCurlWhole));
            compare("download:", kBrelDown, "curl", kCurlDown);
            std::printf("upload CPU per MiB: brel client %.2f ms, curl same pieces %.2f ms, "
                        "ratio %.2f\n",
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
