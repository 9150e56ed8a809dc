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
    server.setResponder([this](const peer::CdnPackRecord& record) { return Refuse(record); });
    // Connections that were open would carry a task on past the outage's start.
    server.closeConnections();
}

void CdnOutage::End(peer::CdnTestServer& server) { server.setResponder(nullptr); }

std::map<std::string, int> CdnOutage::Closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

peer::CdnAnswerPlan CdnOutage::Refuse(const peer::CdnPackRecord& record) {
    if (record.command.rfind("upload", 0) == 0) {
        std::lock_guard lock(mutex_);
        ++closed_[Field(record, "rsavalue")];
    }
    peer::CdnAnswerPlan plan;
    plan.closeInsteadOfAnswer = true;
    return plan;
}

std::map<std::string, FileUploads> CountCdnUploads(const std::vector<peer::CdnPackRecord>& packs,
                                                   const std::map<std::string, int>& closed) {
    struct Task {
        std::string md5;
        int packs = 0;
    };
    std::map<std::string, Task> tasks;
    for (const auto& record : packs) {
        if (record.command.rfind("upload", 0) != 0) {
            continue;
        }
        Task& task = tasks[Field(record, "rsavalue")];
        ++task.packs;
        for (const char* name : {"rawfilemd5", "filemd5"}) {
            if (task.md5.empty()) {
                task.md5 = Lower(Field(record, name));
            }
        }
    }
    std::map<std::string, FileUploads> by_file;
    for (const auto& [key, task] : tasks) {
        const auto found = closed.find(key);
        const int closed_packs = found == closed.end() ? 0 : found->second;
        FileUploads& file = by_file[task.md5];
        if (closed_packs == 0) {
            ++file.whole;
        } else if (closed_packs < task.packs) {
            ++file.cut;
        } else {
            ++file.refused;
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
