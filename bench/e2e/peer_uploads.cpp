/*
 * Simulates a CDN outage on the test server and turns what the peers recorded into upload counts
 * for each file. During an outage Refuse runs for each pack and notes the upload packs it closes.
 * CountCdnUploads later matches those notes against the server's pack list by connection and
 * receive time, so both must come from the same server run. Brel needs no such matching, as each
 * stored file already says whether it is complete.
 */
#include "peer_uploads.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace taliq::bench {
namespace {

std::string Field(const peer::CdnPackRecord& record, const char* name) {
    const auto found = record.fields.find(name);
    return found == record.fields.end() ? std::string() : found->second;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

void CdnOutage::Begin(peer::CdnTestServer& server) {
    // The responder holds `this`, so this object must outlive the outage until End removes it. It
    // is set before the connections close, so a client that reconnects at once is refused too.
    server.setResponder([this](const peer::CdnPackRecord& record) { return Refuse(record); });
    // Connections that were open would carry a task on past the outage's start.
    server.closeConnections();
}

void CdnOutage::End(peer::CdnTestServer& server) { server.setResponder(nullptr); }

std::set<CdnOutage::PackId> CdnOutage::Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

peer::CdnAnswerPlan CdnOutage::Refuse(const peer::CdnPackRecord& record) {
    // Other commands are closed as well but not noted, since only upload packs are counted.
    if (record.command.rfind("upload", 0) == 0) {
        std::lock_guard lock(mutex_);
        closed_.insert({record.connection, record.received});
    }
    peer::CdnAnswerPlan plan;
    plan.closeInsteadOfAnswer = true;
    return plan;
}

std::map<std::string, FileUploads> CountCdnUploads(const std::vector<peer::CdnPackRecord>& packs,
                                                   const std::set<CdnOutage::PackId>& closed) {
    struct Task {
        std::string md5;
        int served = 0;
        int closed = 0;
        bool last_closed = false;
    };
    std::map<std::string, Task> tasks;
    for (const auto& record : packs) {
        if (record.command.rfind("upload", 0) != 0) {
            continue;
        }
        Task& task = tasks[Field(record, "rsavalue")];
        // Overwritten by each pack, so after the loop it tells how the task's last upload pack
        // ended; this is why `packs` must be in order.
        task.last_closed = closed.count({record.connection, record.received}) != 0;
        task.served += task.last_closed ? 0 : 1;
        task.closed += task.last_closed ? 1 : 0;
        for (const char* name : {"rawfilemd5", "filemd5"}) {
            // The first non-empty MD5 stays, with "rawfilemd5" tried before "filemd5" in each
            // pack.
            if (task.md5.empty()) {
                task.md5 = Lower(Field(record, name));
            }
        }
    }
    std::map<std::string, FileUploads> by_file;
    for (const auto& [key, task] : tasks) {
        FileUploads& file = by_file[task.md5];
        file.closed_packs += task.closed;
        // Packs closed, closed give refused; served, closed give cut; closed, served give whole,
        // with closed_packs 1.
        if (task.served == 0) {
            ++file.refused;
        } else if (task.last_closed) {
            ++file.cut;
        } else {
            ++file.whole;
        }
    }
    return by_file;
}

std::map<std::string, FileUploads> CountBrelUploads(const std::vector<peer::BrelStoredFile>& files) {
    std::map<std::string, FileUploads> by_name;
    for (const auto& file : files) {
        FileUploads& counts = by_name[file.name];
        if (file.complete) {
            ++counts.whole;
        } else {
            ++counts.cut;
        }
    }
    return by_name;
}

}  // namespace taliq::bench
