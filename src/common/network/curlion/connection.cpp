#include "common/network/curlion/connection.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

namespace curlion {
namespace {

// Easy handles of finished connections, reset and kept for the next ones:
// making a handle allocates and clears several kilobytes, and a busy program
// starts thousands of transfers a second. Connections may end on any thread.
class HandlePool {
public:
    // A handle with every option at libcurl's default but those of
    // SetDefaults.
    CURL* Take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                CURL* handle = free_.back();
                free_.pop_back();
                return handle;
            }
        }
        CURL* handle = curl_easy_init();
        if (handle != nullptr) {
            SetDefaults(handle);
        }
        return handle;
    }

    // The handle must be in no multi handle any more. Its owner gives it back
    // once the transfer's answer is on its way, so the reset costs the next
    // request nothing.
    void Give(CURL* handle) {
        // Every option back to libcurl's default; nothing of the last request
        // (URL, headers, body, proxy, credentials) stays set.
        curl_easy_reset(handle);
        SetDefaults(handle);
        {
            std::lock_guard lock(mutex_);
            if (free_.size() < kMaxKept) {
                free_.push_back(handle);
                return;
            }
        }
        curl_easy_cleanup(handle);
    }

private:
    // What every connection sets alike; the callbacks' data pointers are each
    // connection's own and set by it.
    static void SetDefaults(CURL* handle);

    static constexpr std::size_t kMaxKept = 64;
    std::mutex mutex_;
    std::vector<CURL*> free_;
};

// Never destroyed: connections may still end during static destruction.
HandlePool& Pool() {
    static HandlePool* pool = new HandlePool;
    return *pool;
}

Connection* Self(void* user) {
    return static_cast<Connection*>(user);
}

size_t ReadFunction(char* buffer, size_t size, size_t count, void* user) {
    return Self(user)->ReadBody(buffer, size * count);
}

int SeekFunction(void* user, curl_off_t offset, int whence) {
    return Self(user)->SeekBody(whence, offset);
}

size_t HeaderFunction(char* data, size_t size, size_t count, void* user) {
    return Self(user)->OnHeader(data, size * count);
}

size_t WriteFunction(char* data, size_t size, size_t count, void* user) {
    return Self(user)->OnWrite(data, size * count);
}

int PrereqFunction(void* user, char*, char*, int, int) {
    return Self(user)->OnRequestStarting();
}

int ProgressFunction(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return 0;
}

}  // namespace

void HandlePool::SetDefaults(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_READFUNCTION, &ReadFunction);
    curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, &SeekFunction);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &HeaderFunction);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &WriteFunction);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &ProgressFunction);
    // Nothing but HTTP(S), also after a redirect: a URL from outside never
    // reaches local files or other protocols.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // The header rules (one Content-Length, names as written, "Name;" for an
    // empty value) are HTTP/1.1's, and the peers speak it.
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Sockets are driven from one I/O loop; signals are not libcurl's to use.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
}

Connection::Connection() : handle_(Pool().Take()) {
    if (handle_ == nullptr) {
        return;
    }
    curl_easy_setopt(handle_, CURLOPT_READDATA, this);
    curl_easy_setopt(handle_, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
}

Connection::~Connection() {
    if (handle_ != nullptr) {
        Pool().Give(handle_);
    }
}

void Connection::OnFinished(std::int32_t result) {
    result_ = result;
    if (finished_handler_) {
        finished_handler_(shared_from_this());
    }
}

void Connection::ResetResponse() {
    read_position_ = 0;
    requests_started_ = 0;
    response_body_too_large_ = false;
    result_ = kNotFinished;
    response_header_.clear();
    response_body_.clear();
}

std::size_t Connection::ReadBody(char* buffer, std::size_t size) {
    if (read_handler_) {
        std::size_t written = 0;
        if (!read_handler_(shared_from_this(), buffer, size, written)) {
            return CURL_READFUNC_ABORT;
        }
        return written;
    }
    std::size_t left =
        request_body_.size() - std::min<std::size_t>(read_position_, request_body_.size());
    std::size_t count = std::min(size, left);
    std::memcpy(buffer, request_body_.data() + read_position_, count);
    read_position_ += static_cast<std::uint32_t>(count);
    return count;
}

int Connection::SeekBody(int whence, curl_off_t offset) {
    int origin;
    if (whence == SEEK_SET) {
        origin = 0;
    } else if (whence == SEEK_CUR) {
        origin = 1;
    } else {
        return CURL_SEEKFUNC_FAIL;
    }
    bool accepted =
        seek_handler_ ? seek_handler_(shared_from_this(), origin, offset) : Seek(origin, offset);
    return accepted ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

bool Connection::Seek(int origin, std::int64_t offset) {
    std::uint32_t base = origin == 0 ? 0 : read_position_;
    std::uint32_t position = base + static_cast<std::uint32_t>(offset);
    if (position > request_body_.size() || (!body_rewindable_ && position < read_position_)) {
        return false;
    }
    read_position_ = position;
    return true;
}

void Connection::SetSentOnce(bool once) {
    sent_once_ = once;
    if (handle_ != nullptr) {
        curl_easy_setopt(handle_, CURLOPT_PREREQFUNCTION, once ? &PrereqFunction : nullptr);
        curl_easy_setopt(handle_, CURLOPT_PREREQDATA, once ? this : nullptr);
    }
}

int Connection::OnRequestStarting() {
    ++requests_started_;
    return sent_once_ && requests_started_ > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

std::size_t Connection::OnHeader(const char* data, std::size_t size) {
    if (header_handler_) {
        return header_handler_(shared_from_this(), data, size) ? size : 0;
    }
    response_header_.append(data, size);
    return size;
}

std::size_t Connection::OnWrite(const char* data, std::size_t size) {
    if (write_handler_) {
        return write_handler_(shared_from_this(), data, size) ? size : 0;
    }
    if (size > response_body_limit_ - std::min(response_body_limit_, response_body_.size())) {
        // Refused before it is kept: libcurl ends the transfer with a write
        // error, and the owner tells it apart by the flag.
        response_body_too_large_ = true;
        return 0;
    }
    response_body_.append(data, size);
    return size;
}

HttpForm::HttpForm(CURL* handle) : mime_(curl_mime_init(handle)) {}

HttpForm::~HttpForm() {
    if (mime_ != nullptr) {
        curl_mime_free(mime_);
    }
}

bool HttpForm::AddFile(const std::string& name, const std::string& path) {
    if (mime_ == nullptr) {
        return false;
    }
    curl_mimepart* part = curl_mime_addpart(mime_);
    return part != nullptr && curl_mime_name(part, name.c_str()) == CURLE_OK &&
           curl_mime_filedata(part, path.c_str()) == CURLE_OK;
}

HttpConnection::~HttpConnection() {
    // The handle still points at the URL, the list and the form until it is
    // cleaned up.
    if (GetCurlHandle() != nullptr) {
        curl_easy_setopt(GetCurlHandle(), CURLOPT_CURLU, nullptr);
        curl_easy_setopt(GetCurlHandle(), CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(GetCurlHandle(), CURLOPT_MIMEPOST, nullptr);
    }
    if (request_headers_ != nullptr) {
        curl_slist_free_all(request_headers_);
    }
}

void HttpConnection::SetUrl(const std::string& url) {
    CURL* handle = GetCurlHandle();
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    // The flags libcurl itself parses a URL text with.
    if (parsed != nullptr &&
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(),
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        curl_easy_setopt(handle, CURLOPT_CURLU, parsed.get());
        url_ = std::move(parsed);
        return;
    }
    curl_easy_setopt(handle, CURLOPT_CURLU, nullptr);
    url_.reset();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
}

void HttpConnection::SetRequestHeaders(const HeaderMap& headers) {
    curl_slist* list = nullptr;
    std::string line;
    for (const auto& [name, value] : headers) {
        line.assign(name).append(": ").append(value);
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) {
            break;
        }
        list = next;
    }
    SetRequestHeaderList(list);
}

void HttpConnection::SetRequestHeaderList(curl_slist* list) {
    curl_easy_setopt(GetCurlHandle(), CURLOPT_HTTPHEADER, list);
    if (request_headers_ != nullptr) {
        curl_slist_free_all(request_headers_);
    }
    request_headers_ = list;
}

void HttpConnection::SetForm(std::shared_ptr<HttpForm> form) {
    curl_easy_setopt(GetCurlHandle(), CURLOPT_MIMEPOST, form ? form->mime() : nullptr);
    form_ = std::move(form);
}

void HttpConnection::SetProxy(int type, const std::string& host, std::int32_t port,
                              const std::string& user_name, const std::string& password) {
    CURL* handle = GetCurlHandle();
    if (type == kNoProxy) {
        curl_easy_setopt(handle, CURLOPT_PROXY, "");
        // No credentials rather than empty ones: libcurl copies and decodes
        // set ones for every transfer, proxy or not.
        curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, nullptr);
        curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, nullptr);
        return;
    }
    // libcurl refuses a proxy text without a scheme before "://".
    std::string proxy = "http://" + host + ":" + std::to_string(port);
    curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
    if (type == kHttpProxy) {
        curl_easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    }
    if (!user_name.empty()) {
        curl_easy_setopt(handle, CURLOPT_PROXYUSERNAME, user_name.c_str());
    }
    if (!password.empty()) {
        curl_easy_setopt(handle, CURLOPT_PROXYPASSWORD, password.c_str());
    }
}

const HttpConnection::HeaderMap& HttpConnection::GetResponseHeaders() {
    if (!headers_parsed_) {
        response_headers_ = ParseHeaders(GetResponseHeader());
        headers_parsed_ = true;
    }
    return response_headers_;
}

HttpConnection::HeaderMap HttpConnection::TakeResponseHeaders() {
    GetResponseHeaders();
    // A later GetResponseHeaders parses the kept header text again.
    headers_parsed_ = false;
    return std::move(response_headers_);
}

void HttpConnection::ResetResponse() {
    Connection::ResetResponse();
    headers_parsed_ = false;
    response_headers_.clear();
}

HttpConnection::HeaderMap HttpConnection::ParseHeaders(const std::string& text) {
    constexpr const char* kBlanks = " \t";
    HeaderMap headers;
    std::string_view all(text);
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t end = all.find("\r\n", start);
        std::string_view line =
            all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The name runs to the first colon and the value is what follows, blanks
        // around it dropped: "Name:value" is as valid as "Name: value". The
        // status line, the empty line and a folded continuation carry no name.
        std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && colon != 0 && line[0] != ' ' && line[0] != '\t') {
            std::string_view value = line.substr(colon + 1);
            value = value.substr(0, value.find(": "));
            std::size_t first = value.find_first_not_of(kBlanks);
            value = first == std::string_view::npos
                        ? std::string_view()
                        : value.substr(first, value.find_last_not_of(kBlanks) - first + 1);
            headers.emplace(std::string(line.substr(0, colon)), std::string(value));
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 2;
    }
    return headers;
}

}  // namespace curlion
