#pragma once

// The log-collection endpoint on the test peer: "/cgi-bin/log_upload" over
// HTTP and HTTPS, its multipart form parsed, every upload kept (its query, its
// fields and the archive), answers scripted per request.
//
//   peer::TaliqPeer peer(options);             // options.host_names += the log host
//   peer::LogCollectionService logs(peer.router());
//   logs.Script(peer::Answer::Status(404));
//   logs.Uploads()[0].file_content             // the zip the client sent

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "peers/taliq/http_peer.h"

namespace taliq::peer {

inline constexpr const char* kLogUploadPath = "/cgi-bin/log_upload";

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::string content_type;
    std::string content;
};

// Splits a multipart/form-data body by the boundary of its Content-Type. False
// (and no parts) when the body is not such a form: a missing boundary, a part
// without its headers' end, or no closing delimiter.
bool ParseMultipartForm(const std::string& content_type, const std::string& body,
                        std::vector<FormPart>* parts);

struct LogUpload {
    RecordedRequest request;
    std::map<std::string, std::string> query;
    bool parsed = false;
    // Every part but the file, by name.
    std::map<std::string, std::string> fields;
    std::vector<std::string> field_order;
    std::string file_field;
    std::string file_name;
    std::string file_content;
    int status = 0;
};

class LogCollectionService {
public:
    explicit LogCollectionService(Router& router);

    // The next upload gets `answer`; then the normal one (200, "ok").
    void Script(Answer answer);
    std::vector<LogUpload> Uploads() const;
    bool WaitForUploads(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace taliq::peer
