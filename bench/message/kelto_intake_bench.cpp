// The service's intake of a KELTO text message on the thread that owns the SDK
// objects, from the dispatched event to the message found new: the event's
// data object made, the message parsed through the content-data object and
// checked against the message cache's received keys. The KELTO test peer
// writes the messages the relay benchmark writes ("relay N" in one
// conversation, no message id, no group) over its real socket; the events
// wait in a queue and are then run on this thread, timed by its CPU clock.
// The reference, in the same run: the two XML loads the intake cannot do
// without (the content data and its "Content" text) by bare pugixml.
//
//   kelto_intake_bench [--messages N] [--rounds N]
//
// Prints microseconds of CPU per message for both and their ratio (the best
// round of each: the figure least disturbed by other work on the machine).
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/base/system/text.h"
#include "common/kelto_sdk/kelto_sdk.h"
#include "peers/kelto/kelto_peer.h"
#include "peers/taliq/thread_cpu.h"
#include "service/message/cache/message_cache.h"
#include "service/message/parser/kelto_message_parser.h"
#include "service/message/sdk/kelto_sdk_objects.h"
#include "service/message/sdk/sdk_event_sinks.h"

namespace {

namespace sdk = taliq::platform::kelto;
namespace peer = taliq::peer::kelto;

// Events wait here until the benchmark runs them, as in the UIThread's queue.
class TaskQueue {
public:
    sdk::Dispatcher dispatcher() {
        return [this](sdk::Task task) {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.push_back(std::move(task));
            queued_.notify_all();
        };
    }
    bool WaitFor(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        return queued_.wait_for(lock, std::chrono::seconds(60),
                                [&] { return tasks_.size() >= count; });
    }
    std::deque<sdk::Task> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(tasks_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<sdk::Task> tasks_;
};

class Intake : public taliq::logic::MessageEventSink::Listener {
public:
    explicit Intake(const sdk::KeltoSdkRootObject& root)
        : root_(root), cache_(std::make_shared<taliq::logic::MessageCache>(nullptr, nullptr)) {}
    void OnMessage(const sdk::KeltoSdkDataObject& data) override {
        auto message = taliq::logic::ParseKeltoMessage(root_, data);
        if (message && !cache_->IsDuplicated(message)) {
            ++taken;
        }
    }
    void OnApplicationStop(std::int32_t) override {}
    int taken = 0;

private:
    const sdk::KeltoSdkRootObject& root_;
    std::shared_ptr<taliq::logic::MessageCache> cache_;
};

std::string Text(int i) { return "relay " + std::to_string(i); }

// The content data the peer sends for message `i`, as the intake receives it.
std::u16string ContentData(int i) {
    pugi::xml_document document;
    auto message = document.append_child("Message");
    message.append_child("Key").text().set("{11111111-2222-3333-4444-000000000002}");
    message.append_child("Content").text().set(peer::TextContent(Text(i)).c_str());
    std::string xml;
    struct Writer : pugi::xml_writer {
        void write(const void* data, std::size_t size) override {
            out->append(static_cast<const char*>(data), size);
        }
        std::string* out;
    } writer;
    writer.out = &xml;
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
    return taliq::base::Utf8ToWide(xml);
}

// Microseconds per message of the two bare loads.
double ReferenceMicros(int first, int count) {
    std::vector<std::u16string> texts;
    for (int i = 0; i < count; ++i) {
        texts.push_back(ContentData(first + i));
    }
    int loaded = 0;
    const double start = taliq::peer::CurrentThreadCpuSeconds() * 1e6;
    for (const auto& text : texts) {
        const std::string utf8 = taliq::base::WideToUtf8(text);
        pugi::xml_document document;
        document.load_buffer(utf8.data(), utf8.size());
        const std::string content = document.child("Message").child_value("Content");
        pugi::xml_document inner;
        loaded += inner.load_buffer(content.data(), content.size()) ? 1 : 0;
    }
    const double micros = taliq::peer::CurrentThreadCpuSeconds() * 1e6 - start;
    if (loaded != count) {
        std::fprintf(stderr, "the reference's content did not load\n");
        std::exit(1);
    }
    return micros / count;
}

}  // namespace

int main(int argc, char** argv) {
    int messages = 1000;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--messages")) {
            messages = std::max(1, std::atoi(argv[i + 1]));
        } else if (!std::strcmp(argv[i], "--rounds")) {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    peer::KeltoPeer kelto;
    sdk::SdkSettings settings;
    settings.connect_to = {kelto.ConnectTo()};
    sdk::SetSdkSettings(settings);
    TaskQueue queue;
    const sdk::KeltoSdkRootObject root =
        taliq::logic::CreateKeltoSdkRootObject(queue.dispatcher());
    sdk::KeltoSdkApiObject api;
    taliq::logic::SdkFailureCounters counters;
    if (!root || !taliq::logic::CreateAndStartApiObject(root, api, counters)) {
        std::fprintf(stderr, "the KELTO peer did not take the application\n");
        return 1;
    }
    Intake intake(root);
    auto sink = taliq::logic::MessageEventSink::Create(api, &intake);
    if (!sink->Advise()) {
        std::fprintf(stderr, "the sink did not connect\n");
        return 1;
    }
    queue.WaitFor(0);
    queue.Take();

    double best_intake = 1e18;
    double best_reference = 1e18;
    int written = 0;
    for (int round = 0; round < rounds; ++round) {
        const int first = written;
        for (int i = 0; i < messages; ++i) {
            kelto.Write(peer::InstantMessage("alice", "bob", "{11111111-2222-3333-4444-000000000002}",
                                             peer::TextContent(Text(++written))));
        }
        if (!queue.WaitFor(static_cast<std::size_t>(messages))) {
            std::fprintf(stderr, "the events did not all arrive\n");
            return 1;
        }
        auto tasks = queue.Take();
        const int before = intake.taken;
        const double start = taliq::peer::CurrentThreadCpuSeconds() * 1e6;
        for (auto& task : tasks) {
            task();
        }
        // The events' objects go with their tasks, as on the UIThread.
        tasks.clear();
        const double micros = (taliq::peer::CurrentThreadCpuSeconds() * 1e6 - start) / messages;
        if (intake.taken - before != messages) {
            std::fprintf(stderr, "%d of %d messages were taken\n", intake.taken - before, messages);
            return 1;
        }
        best_intake = std::min(best_intake, micros);
        best_reference = std::min(best_reference, ReferenceMicros(first + 1, messages));
    }
    std::printf("KELTO intake (event to message found new), %d messages x %d rounds: %.2f us/message; "
                "two bare pugixml loads of its XML: %.2f us/message; ratio %.2f\n",
                messages, rounds, best_intake, best_reference, best_intake / best_reference);
    sink.reset();
    sdk::ResetSdkSettings();
    return 0;
}
