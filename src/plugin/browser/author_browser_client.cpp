/*
 * Answers account lookups from the registration page and relays its result notice. The main thread
 * checks each message's sender, then posts work to one worker thread, which alone uses the
 * database reader. Finished replies go into a queue that a GLib source empties on the main thread.
 * Two mutexes separate the halves: one guards the tasks and the stop flag, the other the replies
 * and their pending source.
 */
#include "plugin/browser/author_browser_client.h"

#include <glib.h>

#include "common/base/log/log.h"
#include "common/base/log/log_text.h"
#include "common/base/system/text.h"

namespace taliq::browser {
namespace {

char16_t FoldAscii(char16_t c) {
    return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Equal when only the case of the letters A to Z differs.
bool EqualsAsciiCaseless(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace

// An account match in the first pass wins at once, even if another user's name is the same text.
// Otherwise the second pass goes through all enabled names, because a later namesake can still
// turn a match into an ambiguity. Excluded users count in neither pass.
AccountLookup LookUpAccount(const std::string& text, const storage::DatabaseReader::UserList& users) {
    AccountLookup lookup;
    const std::u16string wanted = base::Utf8ToWide(text);
    for (const auto& user : users) {
        if (!user->excluded && EqualsAsciiCaseless(wanted, user->account)) {
            lookup.matched = true;
            lookup.name = base::WideToUtf8(user->name);
            lookup.account = text;
            return lookup;
        }
    }
    for (const auto& user : users) {
        if (user->excluded || !EqualsAsciiCaseless(wanted, user->name)) {
            continue;
        }
        if (lookup.matched) {
            // Two enabled namesakes: the page asks the administrator for the
            // account instead.
            lookup.ambiguous = true;
            lookup.matched = false;
            break;
        }
        lookup.matched = true;
        lookup.account = base::WideToUtf8(user->account);
    }
    // Without an account match the name goes back as typed, also when nobody was found.
    lookup.name = text;
    return lookup;
}

// The outer errCode stays 0 even for a failed lookup; the outcome is inside data. Two namesakes
// give an account-exists value of false and an inner error code of 1, an unknown name gives false
// and 0.
Dictionary ReplyEnvelope(const AccountLookup& lookup) {
    Dictionary data{
        {kResultAccountExistsKey, Value(lookup.matched)},
        {kResultAccountNameKey, Value(lookup.name)},
        {kResultAccountKey, Value(lookup.account)},
        {kResultErrorCodeKey, Value(std::int32_t{lookup.ambiguous ? 1 : 0})},
    };
    return Dictionary{
        {"errCode", Value(std::int32_t{0})},
        {"data", Value(std::move(data))},
        {"errMsg", Value("")},
    };
}

namespace {

ShellOpenFunction HttpsOnly(ShellOpenFunction open) {
    return [open = std::move(open)](const std::string& address) {
        if (OriginOf(address).rfind("https://", 0) != 0) {
            base::LogRecord(kBrowserLogCategory) << "[CAuthorBrowserClient] An address other than https is not "
                                                    "opened outside.";
            return;
        }
        if (open) open(address);
    };
}

}  // namespace

// The worker starts in the last initializer. worker_ is also declared last, so the mutexes, queues
// and reader it uses exist before the thread runs; keep it last when adding members.
CAuthorBrowserClient::CAuthorBrowserClient(AuthorBrowserClientOptions options,
                                           ShellOpenFunction shell_open)
    : BrowserClient(HttpsOnly(std::move(shell_open))),
      options_(std::move(options)),
      main_context_(g_main_context_ref_thread_default()),
      worker_([this] { RunWorker(); }) {}

CAuthorBrowserClient::~CAuthorBrowserClient() {
    {
        // The flag is set under the mutex so that the worker cannot miss it between testing its
        // condition and going to sleep. Tasks still waiting are discarded.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        tasks_.clear();
    }
    wake_.notify_all();
    worker_.join();
    {
        // Replies not yet sent have nowhere to go.
        std::lock_guard<std::mutex> lock(reply_mutex_);
        // Done after the join, because a running lookup can still attach a source until then.
        // Destroying the source keeps OnReplies from running with a deleted client.
        if (reply_source_ != nullptr) {
            g_source_destroy(reply_source_);
            g_source_unref(reply_source_);
            reply_source_ = nullptr;
        }
    }
    g_main_context_unref(main_context_);
}

std::shared_ptr<RequestHandler> CAuthorBrowserClient::GetRequestHandler() {
    std::vector<std::string> origins{options_.administration_origin};
    origins.insert(origins.end(), options_.other_origins.begin(), options_.other_origins.end());
    return std::make_shared<SameOriginRequestHandler>(std::move(origins), shell_open(), mask());
}

bool CAuthorBrowserClient::OnProcessMessageReceived(Browser& browser, const Frame& sender,
                                                    const ProcessMessage& message) {
    // A message without arguments is refused for both names, and false tells the caller that it
    // was not handled.
    const bool query = message.name == kQueryKeltoMessage;
    if ((!query && message.name != kNotifyOpenCropResultMessage) || message.arguments.empty()) {
        return false;
    }
    // Only the administration site's main frame, and only over https.
    if (!sender.main || options_.administration_origin.rfind("https://", 0) != 0 ||
        OriginOf(sender.url) != options_.administration_origin) {
        base::LogRecord() << "[CAuthorBrowserClient] " << message.name << " from " << ForLog(sender.url)
                          << " not answered";
        return false;
    }
    if (!query) {
        if (on_open_crop_finished_) {
            on_open_crop_finished_(browser);
        }
        // The next lookup reads the user list afresh.
        Post([this] { reader_.reset(); });
        return true;
    }
    const std::int32_t request_id = message.arguments[0].Int();
    // A missing text becomes an empty one, which Query answers with an unmatched result, so the
    // page still gets a reply to its request id.
    const std::string text = message.arguments.size() > 1 ? message.arguments[1].String() : "";
    Post([this, request_id, text] { SendReply(request_id, Query(text)); });
    return true;
}

AccountLookup CAuthorBrowserClient::Query(const std::string& text) {
    if (text.empty()) {
        return AccountLookup{};
    }
    // The reader is kept between lookups until a registration notice resets it. That reset is
    // itself a posted task, so it takes effect in order with the lookups and needs no lock.
    if (!reader_) {
        reader_ = std::make_unique<storage::DatabaseReader>(options_.database);
        ++readers_made_;
    }
    // A failed load leaves the list empty and is tried again next time.
    reader_->LoadUsers();
    return LookUpAccount(text, reader_->users());
}

void CAuthorBrowserClient::SendReply(std::int32_t request_id, const AccountLookup& lookup) {
    std::lock_guard<std::mutex> lock(reply_mutex_);
    replies_.push_back(ProcessMessage{kQueryKeltoMessage,
                                      List{Value(request_id), Value(ReplyEnvelope(lookup))}});
    // One source serves the whole queue: if two lookups finish before the main loop turns, the
    // second only adds its reply and both go out together.
    if (reply_source_ != nullptr) {
        return;  // the main thread is already called
    }
    // A source of the main context's queue: g_main_context_invoke would run
    // it right here when the main thread is not iterating its loop.
    reply_source_ = g_idle_source_new();
    // Idle sources start with a lower priority; this one puts replies on a level with ordinary
    // events.
    g_source_set_priority(reply_source_, G_PRIORITY_DEFAULT);
    g_source_set_callback(reply_source_, &CAuthorBrowserClient::OnReplies, this, nullptr);
    g_source_attach(reply_source_, main_context_);
}

int CAuthorBrowserClient::OnReplies(void* data) {
    auto* self = static_cast<CAuthorBrowserClient*>(data);
    std::deque<ProcessMessage> replies;
    {
        // Takes the queue and clears the source in one locked step, so a reply queued afterwards
        // attaches a new source. Sending happens outside the lock and does not hold up the worker.
        std::lock_guard<std::mutex> lock(self->reply_mutex_);
        replies.swap(self->replies_);
        g_source_unref(self->reply_source_);
        self->reply_source_ = nullptr;
    }
    for (const auto& reply : replies) {
        // Asked again for each reply, since the browser may be gone by then; such replies are
        // dropped.
        if (auto browser = self->GetBrowser()) {
            browser->SendProcessMessage(reply);
        }
    }
    return G_SOURCE_REMOVE;
}

void CAuthorBrowserClient::Post(std::function<void()> task) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

// Runs tasks one at a time in the order posted.
void CAuthorBrowserClient::RunWorker() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            // Tested before the queue, so stopping wins over tasks still waiting.
            if (stopping_) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // Runs without the mutex, so the main thread can post during a slow database read.
        task();
    }
}

}  // namespace taliq::browser
