#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace curlion {

// One transfer: a libcurl easy handle with its request body and the response
// collected so far. Every hook runs on the thread that drives the manager.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using ReadHandler = std::function<bool(const std::shared_ptr<Connection>&, char* buffer,
                                           std::size_t size, std::size_t& written)>;
    // origin 0 is the start of the body, 1 the current position.
    using SeekHandler =
        std::function<bool(const std::shared_ptr<Connection>&, int origin, std::int64_t offset)>;
    using DataHandler =
        std::function<bool(const std::shared_ptr<Connection>&, const char* data, std::size_t size)>;
    using ProgressHandler = std::function<bool(const std::shared_ptr<Connection>&, std::int64_t,
                                               std::int64_t, std::int64_t, std::int64_t)>;
    using FinishedHandler = std::function<void(const std::shared_ptr<Connection>&)>;

    // The result before a transfer has finished.
    static constexpr std::int32_t kNotFinished = 92;

    Connection();
    virtual ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    CURL* GetCurlHandle() const { return handle_; }

    // Copied into the connection's own buffer, which a reused connection
    // already has.
    void SetRequestBody(const std::string& body) { request_body_.assign(body); }
    const std::string& GetRequestBody() const { return request_body_; }
    // Off: once a byte of the body went to libcurl, no seek takes it back to
    // an earlier byte, so libcurl cannot send the body a second time on its
    // own (it fails with CURLE_SEND_FAIL_REWIND instead). Needs the body served
    // through the read callback, not as CURLOPT_POSTFIELDS.
    void SetBodyRewindable(bool rewindable) { body_rewindable_ = rewindable; }
    // On: within one start (StartConnection), libcurl may put the request on
    // a connection once; when it would send it again by itself (a kept-alive
    // connection that closed without an answer), the transfer ends with
    // CURLE_ABORTED_BY_CALLBACK instead. Works for a body handed over in place
    // (CURLOPT_POSTFIELDS) as for one served through the read callback.
    void SetSentOnce(bool once);

    void SetReadHandler(ReadHandler handler) { read_handler_ = std::move(handler); }
    void SetSeekHandler(SeekHandler handler) { seek_handler_ = std::move(handler); }
    void SetHeaderHandler(DataHandler handler) { header_handler_ = std::move(handler); }
    void SetWriteHandler(DataHandler handler) { write_handler_ = std::move(handler); }
    void SetProgressHandler(ProgressHandler handler) { progress_handler_ = std::move(handler); }
    void SetFinishedHandler(FinishedHandler handler) { finished_handler_ = std::move(handler); }

    std::int32_t GetResult() const { return result_; }
    const std::string& GetResponseHeader() const { return response_header_; }
    const std::string& GetResponseBody() const { return response_body_; }
    // The most body bytes collected without a write hook; a longer body ends
    // the transfer (libcurl's write error) and sets ResponseBodyTooLarge.
    void SetResponseBodyLimit(std::size_t limit) { response_body_limit_ = limit; }
    bool ResponseBodyTooLarge() const { return response_body_too_large_; }
    // Moves the body out, for the owner that is done with the transfer.
    std::string TakeResponseBody() { return std::move(response_body_); }

    // The manager that last started this connection: its socket hooks are
    // still set on the handle.
    const void* started_by() const { return started_by_; }
    void set_started_by(const void* manager) { started_by_ = manager; }

    // Stores the result and runs the finished hook.
    void OnFinished(std::int32_t result);

    // Clears what one attempt collected; the request stays as it is.
    virtual void ResetResponse();

    // What libcurl's callbacks do; public so the body serving can be checked on
    // its own.
    std::size_t ReadBody(char* buffer, std::size_t size);
    // A CURL_SEEKFUNC_* value.
    int SeekBody(int whence, curl_off_t offset);
    std::size_t OnHeader(const char* data, std::size_t size);
    std::size_t OnWrite(const char* data, std::size_t size);
    // A CURL_PREREQFUNC_* value.
    int OnRequestStarting();

private:
    bool Seek(int origin, std::int64_t offset);

    CURL* handle_;
    std::string request_body_;
    std::uint32_t read_position_ = 0;
    bool body_rewindable_ = true;
    bool sent_once_ = false;
    // Requests libcurl began in this start.
    std::uint32_t requests_started_ = 0;
    ReadHandler read_handler_;
    SeekHandler seek_handler_;
    DataHandler header_handler_;
    DataHandler write_handler_;
    ProgressHandler progress_handler_;
    FinishedHandler finished_handler_;
    std::int32_t result_ = kNotFinished;
    std::string response_header_;
    std::string response_body_;
    std::size_t response_body_limit_ = SIZE_MAX;
    const void* started_by_ = nullptr;
    bool response_body_too_large_ = false;
};

// A multipart form, freed with the connection that posts it.
class HttpForm {
public:
    explicit HttpForm(CURL* handle);
    ~HttpForm();
    HttpForm(const HttpForm&) = delete;
    HttpForm& operator=(const HttpForm&) = delete;

    // Adds a part whose content is the file at `path`; the part's file name is the
    // path's last component. False when libcurl refuses the part.
    bool AddFile(const std::string& name, const std::string& path);

    curl_mime* mime() const { return mime_; }

private:
    curl_mime* mime_;
};

class HttpConnection : public Connection {
public:
    using HeaderMap = std::multimap<std::string, std::string>;

    enum ProxyType {
        kNoProxy = 0,
        kHttpProxy = 1,
    };

    HttpConnection() = default;
    ~HttpConnection() override;

    // Parsed once here with libcurl's own URL parser and handed to the handle
    // as parsed: libcurl otherwise parses the URL text again for every
    // transfer. A URL the parser refuses goes in as text, so that the transfer
    // fails as libcurl reports it.
    void SetUrl(const std::string& url);

    // One line per entry in the container's order; an empty container clears the
    // custom headers.
    void SetRequestHeaders(const HeaderMap& headers);
    // The same from lines already made; the connection owns `list` from now on.
    void SetRequestHeaderList(curl_slist* list);
    void SetForm(std::shared_ptr<HttpForm> form);
    // kNoProxy also keeps libcurl from taking a proxy from the environment.
    void SetProxy(int type, const std::string& host, std::int32_t port,
                  const std::string& user_name, const std::string& password);

    // Parsed from the header text on the first call after a start.
    const HeaderMap& GetResponseHeaders();
    // The same, moved out, for the owner that is done with the transfer.
    HeaderMap TakeResponseHeaders();

    void ResetResponse() override;

    static HeaderMap ParseHeaders(const std::string& text);

private:
    struct UrlDeleter {
        void operator()(CURLU* url) const { curl_url_cleanup(url); }
    };

    std::unique_ptr<CURLU, UrlDeleter> url_;
    curl_slist* request_headers_ = nullptr;
    std::shared_ptr<HttpForm> form_;
    bool headers_parsed_ = false;
    HeaderMap response_headers_;
};

}  // namespace curlion
