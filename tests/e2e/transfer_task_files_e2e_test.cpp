// The installed bridge killed while files cross both ways, images through
// the CDN and documents through Brel, each kill with a CDN upload and a CDN
// download under way (their answers held by the CDN, so the tasks' resume and
// working files are there), then started once more: no transfer task file is
// left under the service's root, and every file arrived whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/bridge_harness.h"
#include "e2e/journal_fixture.h"
#include "support/wait.h"

namespace taliq::e2e {
namespace {

// The task files below `root`: the CDN library's resume files (the library
// root is <root>/cdn, its folders <root>/cdncdn/download and .../upload) and
// download working files anywhere. Links are not followed.
std::vector<fs::path> TransferTaskFiles(const fs::path& root) {
    std::vector<fs::path> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        if (!it->is_regular_file()) {
            continue;
        }
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        const bool working = name.size() > 10 && name.ends_with(".cdncomtdl");
        const bool resume =
            name.ends_with(".info") && path.parent_path().parent_path() == root / "cdncdn";
        if (working || resume) {
            files.push_back(path);
        }
    }
    return files;
}

std::string Listed(const std::vector<fs::path>& files) {
    std::string text;
    for (std::size_t i = 0; i < files.size() && i < 5; ++i) {
        text += " " + files[i].string();
    }
    return std::to_string(files.size()) + ":" + text;
}

TEST_F(JournalBridgeTest, KillsWhileFilesCrossTheCdnLeaveNoTransferTaskFilesAtTheNextStart) {
    constexpr int kKills = 8;
    const std::uint32_t seed = FreshSeed();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    auto& cdn = bridge_->cdn();
    auto& brel = bridge_->brel();

    std::vector<WrittenFile> to_taliq;
    std::vector<WrittenFile> to_kelto;
    std::size_t left_at_kills = 0;
    int number = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        cdn.setHoldingUploadEnds(true);
        cdn.setHoldingDownloads(true);
        brel.SetHoldingFileEnds(true);
        // An image and a document each way, each in a conversation of its
        // own; every image differs, so none is taken for one the CDN holds.
        for (const bool image : {true, false}) {
            const int n = number++;
            const std::string id = std::to_string(n);
            const std::string type = image ? ".jpg" : ".bin";
            const WrittenFile k{ConversationId(600 + 2 * n), "k" + id + type,
                            image ? BridgeHarness::MakeImage(200 + 8 * kill, 120)
                                  : RandomBytes(random, 100000 + random() % 400000)};
            const WrittenFile t{ConversationId(601 + 2 * n), "t" + id + type,
                            image ? BridgeHarness::MakeImage(200 + 8 * kill, 136)
                                  : RandomBytes(random, 100000 + random() % 400000)};
            ASSERT_FALSE(k.content.empty() || t.content.empty());
            ASSERT_EQ(
                bridge_->KeltoSendsFile("alice", "bob", k.conversation,
                                        {image, (image ? "IMG-" : "DOC_") + id, k.name, k.content}),
                1);
            to_taliq.push_back(k);
            bridge_->TaliqWrites(
                bridge_->TaliqFile("bob", {"alice"}, t.conversation, image, t.name, t.content));
            to_kelto.push_back(t);
        }
        // Taken into the journal: a KELTO file still on its way into the
        // service at a kill is not the service's to deliver.
        WaitUntilKeltoWritesTaken();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(test::WaitFor(
            "a CDN upload and a CDN download under way",
            [&] { return cdn.heldUploadEnds() >= 1 && cdn.heldDownloads() >= 1; }, kLimit));
        bridge_->Kill();
        left_at_kills += TransferTaskFiles(bridge_->root()).size();
        cdn.setHoldingUploadEnds(false);
        cdn.setHoldingDownloads(false);
        brel.SetHoldingFileEnds(false);
        Restart();
        ASSERT_FALSE(HasFatalFailure());
    }
    // From here on no kill: every send Taliq takes is answered to this run.
    const std::size_t answered_at_last_start = SendsAnswered();
    const std::size_t sent_at_last_start = bridge_->sent().Messages().size();

    // Each file by its own key: one file per conversation to Taliq, one name
    // per file into KELTO.
    Texts written_to_taliq;
    for (const auto& w : to_taliq) {
        written_to_taliq[w.conversation].push_back(w.name);
    }
    Texts written_to_kelto;
    for (const auto& w : to_kelto) {
        written_to_kelto[w.name].push_back(w.name);
    }
    auto arrived_at_taliq = [&] {
        Texts arrived;
        for (const auto& message : bridge_->sent().Messages()) {
            if (message.content_type != 0) {
                arrived[message.conversation_id].push_back(message.file_name);
            }
        }
        return arrived;
    };
    auto arrived_in_kelto = [&] {
        Texts arrived;
        for (const auto& file : bridge_->KeltoFiles()) {
            arrived[file.name].push_back(file.name);
        }
        return arrived;
    };
    const bool all_arrived = test::WaitFor(
        "every file on the other side",
        [&] {
            return AllArrived(written_to_taliq, arrived_at_taliq()) &&
                   AllArrived(written_to_kelto, arrived_in_kelto());
        },
        kLimit);
    if (!all_arrived) {
        // What the other side holds instead, in each missing file's conversation.
        const auto at_taliq = arrived_at_taliq();
        for (const auto& w : to_taliq) {
            if (at_taliq.count(w.conversation) == 0) {
                std::cout << "[ missing ] " << w.name << " to Taliq; there:";
                for (const auto& message : bridge_->sent().Messages()) {
                    if (message.conversation_id == w.conversation) {
                        std::cout << " \"" << message.text << "\"";
                    }
                }
                std::cout << std::endl;
            }
        }
        const auto in_kelto = arrived_in_kelto();
        for (const auto& w : to_kelto) {
            if (in_kelto.count(w.name) == 0) {
                std::cout << "[ missing ] " << w.name << " to KELTO; there:";
                for (const auto& text : bridge_->KeltoTexts()) {
                    if (text.conversation_id == w.conversation) {
                        std::cout << " \"" << text.text << "\"";
                    }
                }
                std::cout << std::endl;
            }
        }
    }
    ASSERT_TRUE(all_arrived);
    // Settled, then one more start: what it finds is what the runs left.
    StopSettled(answered_at_last_start, sent_at_last_start);
    Restart();
    ASSERT_FALSE(HasFatalFailure());
    const std::vector<fs::path> left = TransferTaskFiles(bridge_->root());
    const std::size_t sweeping_starts = LinesContaining("[CdnManager] Removed ");
    EXPECT_EQ(bridge_->Stop(), 0);

    const Tally taliq = Compare(written_to_taliq, arrived_at_taliq());
    const Tally kelto = Compare(written_to_kelto, arrived_in_kelto());
    // Every copy that arrived, against what was written.
    std::size_t broken = 0;
    for (const auto& message : bridge_->sent().Messages()) {
        for (const auto& w : to_taliq) {
            if (w.conversation == message.conversation_id && w.name == message.file_name) {
                broken += bridge_->TaliqFileBytes(message) == w.content ? 0 : 1;
            }
        }
    }
    for (const auto& file : bridge_->KeltoFiles()) {
        for (const auto& w : to_kelto) {
            if (w.name == file.name) {
                broken += file.content == w.content ? 0 : 1;
            }
        }
    }
    std::cout << "[ figures ] " << kKills << " kills with CDN transfers under way, "
              << left_at_kills << " transfer task files found right after them, starts that "
              << "removed some: " << sweeping_starts
              << "; left after one more start: " << left.size() << "; KELTO->Taliq files: " << taliq
              << "; Taliq->KELTO files: " << kelto << "; copies not whole: " << broken << std::endl;
    EXPECT_TRUE(left.empty()) << Listed(left);
    EXPECT_GT(left_at_kills, 0u) << "no kill found a transfer task file: the test saw no fault";
    EXPECT_EQ(taliq.lost + taliq.unknown + kelto.lost + kelto.unknown, 0u);
    EXPECT_EQ(broken, 0u);
    // A repeat only for what was on the wire at a kill: at most the two files
    // of each direction that each kill found.
    EXPECT_LE(taliq.doubled, static_cast<std::size_t>(2 * kKills));
    EXPECT_LE(kelto.doubled, static_cast<std::size_t>(2 * kKills));
}

}  // namespace
}  // namespace taliq::e2e
