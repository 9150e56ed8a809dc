/*
 * Records the uploads sent to one path and lets a test script the answers and wait for arrivals.
 * The route handler splits the query and the multipart body, chooses an answer, stores the upload
 * and wakes the waiters. Handler and service object share one state under a mutex. The handler
 * holds it weakly, so a request that comes after the service is gone gets 404.
 */
#include "peers/taliq/log_collection_service.h"

#include <condition_variable>

namespace taliq::peer {
namespace {

// Strips spaces and tabs at both ends only; text of nothing else gives an empty string. The early
// return matters because find_last_not_of would find nothing either.
std::string Trimmed(const std::string& text) {
    const auto begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// The value of `key="..."` (or unquoted) in a header line.
std::optional<std::string> HeaderParameter(const std::string& line, const std::string& key) {
    std::size_t at = 0;
    // A hit counts only at the start of the line or after a space or ';'. In `form-data;
    // filename="a"; name="f"` a search for "name" first hits inside "filename", sees the 'e'
    // before it and goes on to the real parameter.
    while ((at = line.find(key + "=", at)) != std::string::npos) {
        if (at == 0 || line[at - 1] == ' ' || line[at - 1] == ';') {
            at += key.size() + 1;
            if (at < line.size() && line[at] == '"') {
                const auto end = line.find('"', at + 1);
                if (end == std::string::npos) {
                    return std::nullopt;
                }
                return line.substr(at + 1, end - at - 1);
            }
            // An unquoted value runs to the next ';' or the end of the line; a quoted one may hold
            // ';' because it ends only at the closing quote.
            const auto end = line.find(';', at);
            return Trimmed(line.substr(at, end == std::string::npos ? end : end - at));
        }
        at += key.size();
    }
    return std::nullopt;
}

// Names and values are kept as they arrive, without percent-decoding. "a=1&b&c=x=y" gives a as
// "1", b as "" and c as "x=y", since only the first '=' splits. A repeated name keeps its last
// value.
std::map<std::string, std::string> ParseQuery(const std::string& query) {
    std::map<std::string, std::string> values;
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        const auto end = query.find('&', start);
        const std::string pair = query.substr(start, end == std::string::npos ? end : end - start);
        const auto equals = pair.find('=');
        values[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return values;
}

}  // namespace

bool ParseMultipartForm(const std::string& content_type, const std::string& body,
                        std::vector<FormPart>* parts) {
    parts->clear();
    const auto boundary = HeaderParameter(content_type, "boundary");
    if (!boundary || boundary->empty()) {
        return false;
    }
    const std::string delimiter = "--" + *boundary;
    // The body has to begin with the delimiter itself; text before the first part is not accepted.
    if (body.compare(0, delimiter.size(), delimiter) != 0) {
        return false;
    }
    std::size_t at = delimiter.size();
    // Parts gather here first, so a form that breaks off before its closing delimiter leaves the
    // caller's vector empty.
    std::vector<FormPart> found;
    while (true) {
        // At the top of each round `at` stands just past a delimiter: "--" means the form is over,
        // CR LF means another part follows. When the body ends right there, both comparisons fail
        // and the result is false.
        if (body.compare(at, 2, "--") == 0) {
            *parts = std::move(found);
            return body.compare(at + 2, std::string::npos, "\r\n") == 0 || at + 2 == body.size();
        }
        if (body.compare(at, 2, "\r\n") != 0) {
            return false;
        }
        at += 2;
        const auto headers_end = body.find("\r\n\r\n", at);
        if (headers_end == std::string::npos) {
            return false;
        }
        FormPart part;
        std::size_t line_start = at;
        while (line_start < headers_end) {
            auto line_end = body.find("\r\n", line_start);
            if (line_end == std::string::npos || line_end > headers_end) {
                line_end = headers_end;
            }
            const std::string line = body.substr(line_start, line_end - line_start);
            const auto colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) {
                // Header names are case-insensitive, so they are compared in lower case. The cast
                // to unsigned char is needed because std::tolower is undefined for negative
                // values.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            if (name == "content-disposition" && colon != std::string::npos) {
                part.name = HeaderParameter(line, "name").value_or("");
                part.file_name = HeaderParameter(line, "filename");
            } else if (name == "content-type" && colon != std::string::npos) {
                part.content_type = Trimmed(line.substr(colon + 1));
            }
            line_start = line_end + 2;
        }
        const std::size_t content_start = headers_end + 4;
        // The CR LF before a delimiter belongs to the delimiter, not to the content. With the
        // boundary "b", content followed by "\r\n--b" stops before that CR LF, so an archive keeps
        // its exact bytes.
        const auto next = body.find("\r\n" + delimiter, content_start);
        if (next == std::string::npos) {
            return false;
        }
        part.content = body.substr(content_start, next - content_start);
        found.push_back(std::move(part));
        at = next + 2 + delimiter.size();
    }
}

struct LogCollectionService::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Answer> scripted;
    std::vector<LogUpload> uploads;
};

LogCollectionService::LogCollectionService(Router& router)
    : state_(std::make_shared<State>()) {
    std::weak_ptr<State> weak = state_;
    router.SetHandler(kLogUploadPath, [weak](const RecordedRequest& request) {
        auto state = weak.lock();
        if (!state) {
            return Answer::Status(404);
        }
        LogUpload upload;
        upload.request = request;
        upload.query = ParseQuery(request.query);
        std::vector<FormPart> parts;
        upload.parsed = ParseMultipartForm(request.Header("Content-Type"), request.body, &parts);
        for (auto& part : parts) {
            // A file name, even an empty one, makes a part the file. Of several files the last
            // stays; a repeated field keeps its last value in `fields` but appears each time in
            // `field_order`.
            if (part.file_name) {
                upload.file_field = part.name;
                upload.file_name = *part.file_name;
                upload.file_content = std::move(part.content);
            } else {
                upload.field_order.push_back(part.name);
                upload.fields[part.name] = std::move(part.content);
            }
        }
        // Taken only after the parsing, so a large body does not hold up readers. A scripted
        // answer replaces the normal 200 or 400 whether or not the form parsed, and a form that
        // failed to parse is stored too.
        std::lock_guard<std::mutex> lock(state->mutex);
        Answer answer = upload.parsed ? Answer::Ok("ok") : Answer::Status(400);
        if (!state->scripted.empty()) {
            answer = std::move(state->scripted.front());
            state->scripted.pop_front();
        }
        upload.status = answer.status;
        state->uploads.push_back(std::move(upload));
        state->changed.notify_all();
        return answer;
    });
}

// Answers queue up first in, first out: two calls cover the next two uploads.
void LogCollectionService::Script(Answer answer) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->scripted.push_back(std::move(answer));
}

std::vector<LogUpload> LogCollectionService::Uploads() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->uploads;
}

// `count` is the total since the service was made, not the number of new uploads: after one
// upload, waiting for 2 needs one more. Returns at once when the total is already reached.
bool LogCollectionService::WaitForUploads(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return state_->uploads.size() >= count; });
}

}  // namespace taliq::peer
