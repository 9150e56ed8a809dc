#pragma once

// How many times each file sent from KELTO reached Taliq's file services,
// counted at the test peers: the question is whether the service uploaded a
// file twice, so its own word is not taken for it.
//
// CDN (images): one upload is one task of the CDN library. Every pack of a
// task carries the task's "rsavalue" (its AES key under the CDN's RSA key,
// drawn for each task, with random padding), and names the file by its MD5
// ("rawfilemd5" on the upload packs, "filemd5" on an MD5 check). A task the
// server answered from its store by the MD5 is still an upload asked for
// again, so it counts. Packs the CDN closed during an outage are told apart:
// a task whose every pack was closed never reached a serving CDN; one whose
// last pack was closed was cut by the outage and not taken up again; one that
// sent packs again after the outage and was served is one upload, whole.
// Brel (other files): one upload is one "tq_brelcreate", a file made under the
// name the service gives it (the KELTO store's id of the file); a file whose
// pieces did not all arrive was cut.
//
// Call from the benchmark's thread; CdnOutage::Refuse from the CDN server's.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "peers/taliq/brel/brel_service.h"
#include "peers/taliq/cdn/cdn_server.h"

namespace taliq::bench {

struct FileUploads {
    // Ended with the peer serving: the file is there.
    int whole = 0;
    // Reached the peer, then met an outage on the way (CDN packs closed, Brel
    // pieces reset) and went no further: another upload of the file is
    // expected after it.
    int cut = 0;
    // CDN tasks that met only the outage: they never reached a serving CDN.
    int refused = 0;
    // CDN packs of the file's tasks the outage closed.
    int closed_packs = 0;

    int uploads() const { return whole + cut; }
};

// The CDN's outage: every pack closed without an answer, each noted.
class CdnOutage {
public:
    // A pack by its connection and the moment its last byte was read.
    using PackId = std::pair<int, std::chrono::steady_clock::time_point>;

    // Closes `server`'s connections and answers every pack from now on by
    // closing its connection.
    void Begin(peer::CdnTestServer& server);
    // Serves again.
    void End(peer::CdnTestServer& server);

    // The upload packs closed.
    std::set<PackId> Closed() const;

private:
    peer::CdnAnswerPlan Refuse(const peer::CdnPackRecord& record);

    mutable std::mutex mutex_;
    std::set<PackId> closed_;
};

// By the file's MD5 (lower-case hexadecimal).
// `packs` in the order the server read them.
std::map<std::string, FileUploads> CountCdnUploads(const std::vector<peer::CdnPackRecord>& packs,
                                                   const std::set<CdnOutage::PackId>& closed);
// By the name the service gave the file.
std::map<std::string, FileUploads> CountBrelUploads(const std::vector<peer::BrelStoredFile>& files);

}  // namespace taliq::bench
