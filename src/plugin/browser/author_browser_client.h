#pragma once

// The registration page's client: answers the page's account lookups from
// the KELTO server's user list and passes the registration result on. Only
// the administration site's main frame is answered, and the browser never
// leaves that origin and the test hosts' (other addresses open outside, and
// only over https: the page's addresses may carry the client key).
//
// Called on the wizard's main thread, which must run its GLib main context
// (the thread-default one when the client is made). The database is read on
// a worker thread of the client; replies are sent from the main thread.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin/browser/browser_client.h"
#include "service/organization/database/database_reader.h"

typedef struct _GMainContext GMainContext;
typedef struct _GSource GSource;

namespace taliq::browser {

// The answer to one lookup of `text` among `users` (ascending ids):
// an enabled user's account first (letters A-Z in any case), then a unique
// enabled user's name.
struct AccountLookup {
    bool matched = false;
    std::string name;
    std::string account;
    bool ambiguous = false;
};
AccountLookup LookUpAccount(const std::string& text, const storage::DatabaseReader::UserList& users);
// {"errCode": 0, "data": {the four reply keys}, "errMsg": ""}.
Dictionary ReplyEnvelope(const AccountLookup& lookup);

struct AuthorBrowserClientOptions {
    // "https://host[:port]"; GetAdministrationOrigin() in the program.
    std::string administration_origin;
    // Where the page may also go without being answered: the administration
    // site of the test hosts (TestAdministrationOrigin).
    std::vector<std::string> other_origins;
    // Where the KELTO database is.
    storage::DatabaseReaderOptions database;
};

class CAuthorBrowserClient : public BrowserClient {
public:
    explicit CAuthorBrowserClient(AuthorBrowserClientOptions options,
                                  ShellOpenFunction shell_open = DefaultShellOpen());
    // Waits for a lookup in progress; replies not yet sent are dropped.
    ~CAuthorBrowserClient() override;

    // Replaces the callback the registration result calls (main thread).
    void SetOnOpenCropFinished(BrowserCallback callback) {
        on_open_crop_finished_ = std::move(callback);
    }

    std::shared_ptr<RequestHandler> GetRequestHandler() override;
    bool OnProcessMessageReceived(Browser& browser, const Frame& sender,
                                  const ProcessMessage& message) override;

    // How many database readers were made: one per fresh read of the users.
    std::size_t readers_made() const { return readers_made_.load(); }

private:
    void Post(std::function<void()> task);
    void RunWorker();
    // Worker thread.
    AccountLookup Query(const std::string& text);
    // Worker thread: queues the reply and calls the main thread.
    void SendReply(std::int32_t request_id, const AccountLookup& lookup);
    // Main thread: sends the queued replies.
    static int OnReplies(void* data);

    AuthorBrowserClientOptions options_;
    BrowserCallback on_open_crop_finished_;
    GMainContext* main_context_;  // referenced

    std::mutex reply_mutex_;
    std::deque<ProcessMessage> replies_;
    // The main context's call to OnReplies while one is pending (referenced).
    GSource* reply_source_ = nullptr;

    // Worker thread only.
    std::unique_ptr<storage::DatabaseReader> reader_;
    std::atomic<std::size_t> readers_made_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace taliq::browser
