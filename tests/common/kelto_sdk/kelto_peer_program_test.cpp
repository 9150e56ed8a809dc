// The KELTO test peer as a program, driven through its standard input as the
// demo drives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/kelto_sdk/kelto_sdk.h"

// Runs the peer executable as a child process and talks to it line by line over two pipes, one to
// its standard input and one from its standard output. One test reads its help and exit code. The
// other takes the address the child prints, points the SDK settings at it, and sends a message
// each way between a real client and the scripted peer. Replies are read in the order the commands
// were sent, so each command's answer has to be consumed before the next one is read.
extern char** environ;

namespace taliq::platform::kelto {
namespace {

class PeerProgram {
public:
    explicit PeerProgram(std::vector<std::string> arguments) {
        int in_pipe[2];
        int out_pipe[2];
        // Close-on-exec keeps the child from inheriting the raw pipe ends; the copies dup2 makes
        // on 0 and 1 stay open in it. A leaked write end would hold off end of file.
        EXPECT_EQ(::pipe2(in_pipe, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        // The program path has to go in before the pointers below are taken, since inserting moves
        // the strings they point into.
        arguments.insert(arguments.begin(), KELTO_PEER_PROGRAM);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        EXPECT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        input_ = in_pipe[1];
        output_ = out_pipe[0];
    }
    // Closes the pipes, then terminates and reaps a child that is still running. After an explicit
    // Wait, pid_ is -1, so no signal goes to a process id that is no longer ours.
    ~PeerProgram() {
        if (input_ >= 0) {
            ::close(input_);
        }
        ::close(output_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            Wait();
        }
    }

    // A failed or short write ends just this helper; the calling test goes on.
    void Send(const std::string& line) {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line of output; "" at its end.
    std::string ReadLine() {
        std::string line;
        char c;
        // One byte at a time, so nothing behind the newline is taken from the pipe and lost to the
        // next call.
        while (::read(output_, &c, 1) == 1) {
            if (c == '\n') {
                return line;
            }
            line += c;
        }
        return line;
    }
    // Lines up to and without the closing "ok".
    std::vector<std::string> ReadUntilOk() {
        std::vector<std::string> lines;
        // An empty line also stops the loop, because ReadLine returns "" at end of output and a
        // dead child would otherwise keep it spinning.
        for (std::string line = ReadLine(); line != "ok" && !line.empty(); line = ReadLine()) {
            lines.push_back(line);
        }
        return lines;
    }
    // Reaps the child and gives its exit code, or -1 when a signal ended it.
    int Wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
};

// Invoke comes on an SDK thread while the test thread waits, so the mutex guards events.
struct Sink : EventSink {
    void Invoke(const SdkEvent& event) override {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SdkEvent> events;
};

TEST(KeltoPeerProgram, HelpDescribesTheCommands) {
    PeerProgram program({"--help"});
    const std::string first = program.ReadLine();
    EXPECT_EQ(first.rfind("kelto_peer", 0), 0u) << first;
    EXPECT_EQ(program.Wait(), 0);
}

TEST(KeltoPeerProgram, ScriptedMessageReachesAClientAndDeliveriesAreListed) {
    PeerProgram program({"--port", "0"});
    const std::string port_line = program.ReadLine();
    const std::string connect_line = program.ReadLine();
    ASSERT_EQ(port_line.rfind("port=", 0), 0u) << port_line;
    ASSERT_EQ(connect_line.rfind("connect_to=127.0.0.1:8006:127.0.0.1:", 0), 0u) << connect_line;
    program.Send("account alice Online");
    EXPECT_TRUE(program.ReadUntilOk().empty());

    SdkSettings settings;
    settings.connect_to = {connect_line.substr(std::string("connect_to=").size())};
    SetSdkSettings(settings);
    // Events are run where they arrive: the sink only records them.
    KeltoSdkRootObject root = KeltoSdkRootObject::Create([](Task task) { task(); });
    KeltoSdkApiObject api = root.GetApiObject();
    // The peer checks the order of these setup calls and refuses one that skips a step.
    api.PutApplicationId(u"{6F1C3A52-8E4B-4D9A-9C27-3B5E7A1D2F40}");
    api.PutApplicationName(u"TaliqPlugin");
    api.PutServerAddress(u"127.0.0.1");
    api.PutServerPort(8006);
    api.PutMessageTypeFilter(
        u"Corvane.KELTO.IM|Corvane.KELTO.SYSMSG|Corvane.KELTO.BroadCast|Corvane.KELTO.Alert");
    Sink sink;
    api.PutDepartmentFilter(u"none");
    api.PutSenderFilter(u"anyone");
    api.PutReceiverFilter(u"anyone");
    api.PutStateFilter(u"anystate");
    api.PutDeliveryMode(1);
    api.PutDeliveryScope(u"ALL");
    api.Start();
    api.PutClientInfo(u"", 4);
    const std::uint32_t cookie = api.Advise(&sink);

    program.Send("im alice bob {conv} hello from the demo");
    EXPECT_EQ(program.ReadLine(), "reached=1");
    {
        std::unique_lock<std::mutex> lock(sink.mutex);
        // The predicate also covers an event that arrived before the wait began.
        ASSERT_TRUE(sink.changed.wait_for(lock, std::chrono::seconds(10),
                                          [&] { return !sink.events.empty(); }));
    }
    KeltoSdkDataObject data;
    ASSERT_EQ(sink.events[0].argument.QueryDataObject(data), kSOk);
    EXPECT_EQ(data.GetSender(), u"alice");
    root.SendMessage(u"bob", u"", u"alice", u"hello back", u"{conv}");

    program.Send("deliveries");
    EXPECT_EQ(program.ReadUntilOk(),
              std::vector<std::string>{"delivery SendMessage bob||alice|hello back|{conv}"});
    // Disconnects the sink before it is destroyed and before the peer quits, which would otherwise
    // be reported to it as a stop event.
    api.Unadvise(cookie);
    ResetSdkSettings();
    program.Send("quit");
    EXPECT_EQ(program.ReadLine(), "ok");
    EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
}  // namespace taliq::platform::kelto
