/*
 * Runs the code that sets up the SDK's root and API objects and sends texts, files, notifications
 * and group changes through them, against a scripted peer that records calls and can be told to
 * fail the next ones. A root object comes first, then a set-up through it, and deliveries go
 * through that same root. SdkFailureCounters is passed into set-up and deliveries alike: certain
 * codes raise a start count or a call count, and a fourth counted failure of one kind ends the
 * process. The tests check return values, the peer's records, the counts and the exact log
 * sentences.
 */
#include "service/message/sdk/kelto_sdk_objects.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/base/config/static_config.h"
#include "service/message/sdk/kelto_sdk_calls.h"
#include "support/temp_dir.h"
#include "sdk_fixture.h"
#include "support/log_capture.h"

namespace taliq::logic {
namespace {

// Counts as a start failure and is ignored when a call returns it; the two codes below work the
// other way round.
constexpr HResult kStartCode = static_cast<HResult>(0xFFFFBACE);
// This code and kCallB feed one shared call count, so tests mix them to show that the code itself
// does not matter.
constexpr HResult kCallA = static_cast<HResult>(0xFFFFBAA0);
constexpr HResult kCallB = static_cast<HResult>(0xFFFFBAC3);

class KeltoSdkObjectsTest : public ::testing::Test, public test::KeltoSdkFixture {
protected:
    // The threadsafe style starts the child of a death test by running the test again from its
    // beginning up to the EXPECT_EXIT, so the child builds its own peer. A plain fork would carry
    // over just the calling thread.
    KeltoSdkObjectsTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

    // A root object and a successful set-up, as the message session starts.
    sdk::KeltoSdkRootObject Started(SdkFailureCounters& counters) {
        sdk::KeltoSdkRootObject root = CreateKeltoSdkRootObject();
        EXPECT_TRUE(root);
        sdk::KeltoSdkApiObject api;
        // The API object is dropped when this helper returns; the deliveries need the root alone.
        // A set-up that succeeds also sets both counts in `counters` to zero, so callers begin
        // from a known state.
        EXPECT_TRUE(CreateAndStartApiObject(root, api, counters));
        return root;
    }
};

TEST_F(KeltoSdkObjectsTest, RootObjectTakesTheServerAddressAndTheApiSetUpRunsInItsOrder) {
    SdkFailureCounters counters;
    sdk::KeltoSdkRootObject root = CreateKeltoSdkRootObject();
    ASSERT_TRUE(root);
    sdk::KeltoSdkApiObject api;
    ASSERT_TRUE(CreateAndStartApiObject(root, api, counters));
    EXPECT_TRUE(api);
    // One entry means the peer saw one complete set-up, and "ok" that it accepted the order of the
    // steps.
    EXPECT_EQ(peer.SetupChecks(), std::vector<std::string>{"ok"});

    std::vector<std::string> root_calls;
    // Calls on the API object are left out, so the list below pins the root's own sequence:
    // address and port must be set before the API object is fetched.
    for (const auto& call : peer.Calls()) {
        if (call.object_kind == "root" || call.object_kind == "server") {
            root_calls.push_back(call.operation + "(" +
                                 (call.arguments.empty() ? "" : call.arguments[0].ToString()) + ")");
        }
    }
    EXPECT_EQ(root_calls, (std::vector<std::string>{"CreateRoot()", "PutServerAddress(127.0.0.1)",
                                                    "PutServerPort(8006)", "GetApiObject()"}));
    const auto apps = peer.Applications();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].name, "TaliqPlugin");
}

// The fixture's SDK settings are cleared first, so the connection can reach the peer through the
// configuration file and not through what the fixture had set.
TEST_F(KeltoSdkObjectsTest, StaticConfigurationRedirectsTheServer) {
    platform::kelto::ResetSdkSettings();
    test::TempDir dir;
    test::WriteFile(dir / "StaticConfig", "KeltoConnectTo " + peer.ConnectTo() + "\n");
    base::LoadStaticConfig(dir / "StaticConfig");
    sdk::KeltoSdkRootObject root = CreateKeltoSdkRootObject();
    // The loaded configuration is process-wide, so it is dropped before the first assertion that
    // could leave the test early.
    base::ResetStaticConfig();
    ASSERT_TRUE(root);
    EXPECT_EQ(peer.CallsOf("CreateRoot").size(), 1u);
}

TEST_F(KeltoSdkObjectsTest, RootObjectThatCannotBeMadeIsLoggedAndEmpty) {
    // FailNext takes the operation, how many of its next calls fail, and the code they return. The
    // failure is used up by the call below, so the next root gets past CreateRoot and fails at its
    // address instead.
    peer.FailNext("CreateRoot", 1, sdk::kClassNotRegistered);
    EXPECT_FALSE(CreateKeltoSdkRootObject());
    // A root object whose server address cannot be set is of no use either.
    peer.FailNext("PutServerAddress", 1, static_cast<HResult>(0x80004005));
    EXPECT_FALSE(CreateKeltoSdkRootObject());
    // A server that is down.
    platform::kelto::SdkSettings settings;
    // The entry reads host:port:host:port, the wanted server followed by where to connect instead.
    // Port 1 stands for a server that does not answer, which shows up as 800706ba.
    settings.connect_to = {"127.0.0.1:8006:127.0.0.1:1"};
    platform::kelto::SetSdkSettings(settings);
    EXPECT_FALSE(CreateKeltoSdkRootObject());
    const auto lines = log.Texts();
    EXPECT_TRUE(test::Contains(lines, "Create kelto sdk root object failed. Error: 80040154."));
    EXPECT_TRUE(test::Contains(lines, "Create kelto sdk root object failed. Error: 800706ba."));
    EXPECT_TRUE(test::Contains(lines, "Set kelto sdk root object server failed. Error: 80004005."));
}

TEST_F(KeltoSdkObjectsTest, SetUpFailureLogsItsStepCodeAndStopsThere) {
    SdkFailureCounters counters;
    sdk::KeltoSdkRootObject root = CreateKeltoSdkRootObject();
    // A step in the middle of set-up fails, so the test can tell from the peer's calls that the
    // later PutDepartmentFilter was not reached. The code 80004005 is logged but leaves the start
    // count at 0.
    peer.FailNext("PutMessageTypeFilter", 1, static_cast<HResult>(0x80004005));
    sdk::KeltoSdkApiObject api;
    EXPECT_FALSE(CreateAndStartApiObject(root, api, counters));
    EXPECT_EQ(counters.start_failures(), 0u);
    EXPECT_TRUE(peer.CallsOf("PutDepartmentFilter").empty());
    EXPECT_TRUE(test::Contains(log.Texts(),
                        "[KeltoMessageSession] Create or start api object failed. Error: 80004005."));
}

// The counters' rules, with the end of the process recorded instead of done.
TEST(SdkFailureCountersTest, CountOnlyTheirCodesAndEndOnTheFourth) {
    // The callback replaces the end of the process, so the test can go on past the fourth failure
    // and see which exit codes were asked for, in order.
    std::vector<int> ends;
    SdkFailureCounters counters([&](int code) { ends.push_back(code); });
    // None of these is the start code: a general error, a code that counts for calls, and the
    // start code's direct neighbour, BACF against BACE.
    for (HResult other : {static_cast<HResult>(0x80004005), kCallA, static_cast<HResult>(0xFFFFBACF)}) {
        counters.ApplyStartFailure(other);
    }
    // The start code means nothing to the call count, and BAA1 lies one above the counted BAA0, so
    // a range check in place of exact codes would fail here.
    counters.ApplyCallFailure(kStartCode);
    counters.ApplyCallFailure(static_cast<HResult>(0xFFFFBAA1));
    EXPECT_EQ(counters.start_failures(), 0u);
    EXPECT_EQ(counters.call_failures(), 0u);
    for (int i = 0; i < 3; ++i) {
        counters.ApplyStartFailure(kStartCode);
    }
    // A, B, A make 3 together, the highest count that is still tolerated.
    counters.ApplyCallFailure(kCallA);
    counters.ApplyCallFailure(kCallB);
    counters.ApplyCallFailure(kCallA);
    EXPECT_TRUE(ends.empty());
    EXPECT_EQ(counters.start_failures(), 3u);
    EXPECT_EQ(counters.call_failures(), 3u);
    // The fourth call failure asks for exit code 2 and the fourth start failure for 1. They are
    // applied in that order, hence {2, 1}; neither count adds to the other.
    counters.ApplyCallFailure(kCallB);
    counters.ApplyStartFailure(kStartCode);
    EXPECT_EQ(ends, (std::vector<int>{2, 1}));
    counters.Reset();
    EXPECT_EQ(counters.start_failures(), 0u);
    EXPECT_EQ(counters.call_failures(), 0u);
}

TEST_F(KeltoSdkObjectsTest, FourthCountedSetUpFailureEndsTheProcessWithCode1) {
    // Attempts 1 to 3 fail at GetApiObject with the counted code, giving 3. Attempts 4 to 6 get
    // past it and fail at PutApplicationId with a code that does not count. The seventh reaches
    // Start, whose counted code makes 4 and ends the child with 1. So the count covers different
    // steps, and uncounted failures in between do not clear it.
    EXPECT_EXIT(
        {
            SdkFailureCounters counters;
            sdk::KeltoSdkRootObject root = CreateKeltoSdkRootObject();
            peer.FailNext("GetApiObject", 3, kStartCode);
            peer.FailNext("PutApplicationId", 3, static_cast<HResult>(0x80004005));
            peer.FailNext("Start", 1, kStartCode);
            for (int i = 0; i < 6; ++i) {
                sdk::KeltoSdkApiObject api;
                if (CreateAndStartApiObject(root, api, counters)) {
                    // _Exit leaves the child without running destructors, and codes 10, 11 and 12
                    // differ from the expected 1, so the reported status tells which check went
                    // wrong.
                    std::_Exit(10);
                }
            }
            // Three counted and three other failures: still running.
            if (counters.start_failures() != 3) {
                std::_Exit(11);
            }
            sdk::KeltoSdkApiObject api;
            CreateAndStartApiObject(root, api, counters);
            std::_Exit(12);
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(KeltoSdkObjectsTest, FourCountedDeliveryFailuresInAnyMixEndTheProcessWithCode2) {
    // The counted failures are SendMessage (1), SendFile (2), SendGroupMessage (3) and
    // RemoveMember (4); the notification's 80004005 adds nothing. A text with group id 0 goes out
    // as SendMessage, one with group 5 as SendGroupMessage.
    EXPECT_EXIT(
        {
            SdkFailureCounters counters;
            sdk::KeltoSdkRootObject root = Started(counters);
            peer.AddGroup(5, "G", {"a"});
            peer.FailNext("SendMessage", 1, kCallA);
            peer.FailNext("SendNotification", 1, static_cast<HResult>(0x80004005));
            peer.FailNext("SendFile", 1, kCallB);
            peer.FailNext("SendGroupMessage", 1, kCallA);
            peer.FailNext("RemoveMember", 1, kCallB);
            SendTextToKelto(root, u"a", u"b", 0, u"t", u"{c}", counters);
            SendNotificationToKelto(root, u"b", u"T", u"t", 86400000, counters);  // not counted
            SendFileToKelto(root, 0, u"{c}", u"a", u"b", u"/nonexistent", false, counters);
            SendTextToKelto(root, u"a", u"", 5, u"t", u"{c}", counters);
            if (counters.call_failures() != 3) {
                std::_Exit(10);
            }
            RemoveGroupMemberInKelto(root, 5, u"a", counters);
            std::_Exit(11);
        },
        ::testing::ExitedWithCode(2), "");
}

TEST_F(KeltoSdkObjectsTest, SuccessfulSetUpStartsBothCountsAgain) {
    std::vector<int> ends;
    SdkFailureCounters counters([&](int code) { ends.push_back(code); });
    sdk::KeltoSdkRootObject root = CreateKeltoSdkRootObject();
    // Three failures of each kind bring both counts to the brink without ending anything. The
    // injected failures are then used up, so the fourth set-up succeeds.
    peer.FailNext("GetApiObject", 3, kStartCode);
    peer.FailNext("SendMessage", 3, kCallB);
    for (int i = 0; i < 3; ++i) {
        sdk::KeltoSdkApiObject api;
        EXPECT_FALSE(CreateAndStartApiObject(root, api, counters));
        EXPECT_FALSE(SendTextToKelto(root, u"a", u"b", 0, u"t", u"{c}", counters));
    }
    EXPECT_EQ(counters.start_failures(), 3u);
    EXPECT_EQ(counters.call_failures(), 3u);
    sdk::KeltoSdkApiObject api;
    EXPECT_TRUE(CreateAndStartApiObject(root, api, counters));
    EXPECT_EQ(counters.start_failures(), 0u);
    EXPECT_EQ(counters.call_failures(), 0u);
    // A successful call resets nothing.
    peer.FailNext("SendMessage", 1, kCallA);
    // One counted failure followed by a success stays at 1: the count is a running total since the
    // last successful set-up, not a streak of failures in a row.
    EXPECT_FALSE(SendTextToKelto(root, u"a", u"b", 0, u"t", u"{c}", counters));
    EXPECT_TRUE(SendTextToKelto(root, u"a", u"b", 0, u"t", u"{c}", counters));
    EXPECT_EQ(counters.call_failures(), 1u);
    EXPECT_TRUE(ends.empty());
}

TEST_F(KeltoSdkObjectsTest, GroupMemberCodesThatCountAsDone) {
    std::vector<int> ends;
    SdkFailureCounters counters([&](int code) { ends.push_back(code); });
    sdk::KeltoSdkRootObject root = Started(counters);
    peer.AddGroup(9, "G", {"a", "b"});
    // The peer's own answers: already a member, not a member, no such group.
    EXPECT_TRUE(AddGroupMemberInKelto(root, 9, u"a", counters));          // 0xFFFFBB0D
    EXPECT_TRUE(RemoveGroupMemberInKelto(root, 9, u"a", counters));
    // "Already a member" is success for an add but not for a removal: the same BB0D gives false
    // here. Which codes pass depends on the operation.
    peer.FailNext("RemoveMember", 1, static_cast<HResult>(0xFFFFBB0D));
    EXPECT_FALSE(RemoveGroupMemberInKelto(root, 9, u"b", counters));
    EXPECT_TRUE(RemoveGroupMemberInKelto(root, 9, u"zed", counters));     // 0xFFFFBB0E
    // With no group 77, adding and removing both pass as done.
    EXPECT_TRUE(AddGroupMemberInKelto(root, 77, u"a", counters));         // 0xFFFFBAA5
    EXPECT_TRUE(RemoveGroupMemberInKelto(root, 77, u"a", counters));      // 0xFFFFBAA5
    peer.FailNext("AddMember", 1, kCallA);
    EXPECT_FALSE(AddGroupMemberInKelto(root, 9, u"c", counters));
    EXPECT_EQ(counters.call_failures(), 1u);
    // "a" was really removed, the removal of "b" was made to fail, and "c" was never added, so "b"
    // alone is left.
    EXPECT_EQ(peer.GroupMembers(9), std::vector<std::string>{"b"});
    const auto lines = log.Texts();
    EXPECT_TRUE(test::Contains(lines, "[KeltoMessageSession] Add group member failed. Error: ffffbb0d."));
    EXPECT_TRUE(test::Contains(lines, "[KeltoMessageSession] Remove group member failed. Error: ffffbb0d."));
    EXPECT_TRUE(test::Contains(lines, "[KeltoMessageSession] Remove group member failed. Error: ffffbb0e."));
    EXPECT_TRUE(ends.empty());
}

TEST_F(KeltoSdkObjectsTest, DeliveriesReachThePeerAndFailuresLogTheirSentences) {
    SdkFailureCounters counters;
    sdk::KeltoSdkRootObject root = Started(counters);
    peer.AddGroup(4, "Team", {"a", "b"});
    test::TempDir dir;
    test::WriteFile(dir / "pic.png", "png");
    const std::u16string path = (dir / "pic.png").u16string();
    EXPECT_TRUE(SendTextToKelto(root, u"a", u"b;c", 0, u"hello", u"{c1}", counters));
    EXPECT_TRUE(SendTextToKelto(root, u"a", u"", 4, u"group text", u"{c2}", counters));
    EXPECT_TRUE(SendFileToKelto(root, 4, u"{c3}", u"a", u"", path, true, counters));
    EXPECT_TRUE(SendFileToKelto(root, 0, u"{c4}", u"a", u"b", path, false, counters));
    EXPECT_TRUE(SendNotificationToKelto(root, u"b", u"T", u"x", 86400000, counters));
    const auto deliveries = peer.Deliveries();
    ASSERT_EQ(deliveries.size(), 5u);
    auto texts = [](const peer::kelto::Delivery& delivery) {
        std::vector<std::string> out;
        for (const auto& argument : delivery.arguments) {
            out.push_back(argument.ToString());
        }
        return out;
    };
    EXPECT_EQ(texts(deliveries[0]),
              (std::vector<std::string>{"a", "", "b;c", "hello", "{c1}"}));
    // For a group the text is handed over twice, where a plain message carries it once.
    EXPECT_EQ(texts(deliveries[1]),
              (std::vector<std::string>{"a", "", "4", "group text", "group text", "{c2}"}));
    // The true passed for the group file arrives as "include_sender", and the group call carries
    // the bare file name besides the full path.
    EXPECT_EQ(texts(deliveries[2]), (std::vector<std::string>{"a", "include_sender", "4", "pic.png",
                                                              (dir / "pic.png").string(), "0", "{c3}"}));
    EXPECT_EQ(texts(deliveries[3]),
              (std::vector<std::string>{"a", "", "b", (dir / "pic.png").string(), "1", "{c4}"}));
    EXPECT_EQ(test::ReadFile(deliveries[3].copied_file), "png");

    peer.FailNext("SendMessage", 1, static_cast<HResult>(0x80004005));
    peer.FailNext("SendGroupFile", 1, static_cast<HResult>(0x80004005));
    peer.FailNext("SendNotification", 1, static_cast<HResult>(0x80004005));
    // The four bytes of this sender become YQBiAA in base64 once the two padding signs are
    // dropped, and the log line carries that form.
    EXPECT_FALSE(SendTextToKelto(root, u"ab", u"b", 0, u"t", u"{c}", counters));
    EXPECT_FALSE(SendFileToKelto(root, 4, u"{c}", u"a", u"", path, true, counters));
    EXPECT_FALSE(SendNotificationToKelto(root, u"b", u"T", u"x", 86400000, counters));
    const auto lines = log.Texts();
    // "ab" in UTF-16LE is 61 00 62 00.
    EXPECT_TRUE(test::Contains(lines, "[KeltoMessageSession] Send message failed. Sender: YQBiAA, "
                               "GroupId: 0, Error: 80004005."));
    EXPECT_TRUE(test::Contains(lines, "[KeltoMessageSession] Send file failed. GroupId: 4, Error: 80004005."));
    EXPECT_TRUE(test::Contains(lines, "[KeltoMessageSession] Send notification failed. Error: 80004005."));
}

TEST_F(KeltoSdkObjectsTest, DeliveryToAServerThatWentDownFailsAtOnce) {
    SdkFailureCounters counters;
    sdk::KeltoSdkRootObject root = Started(counters);
    peer.DropConnections();
    EXPECT_FALSE(SendTextToKelto(root, u"a", u"b", 0, u"t", u"{c}", counters));
    EXPECT_FALSE(SendNotificationToKelto(root, u"b", u"T", u"t", 86400000, counters));
    // 800706ba is not among the counted codes, so a lost server cannot end the process through
    // this count.
    EXPECT_EQ(counters.call_failures(), 0u);
    const auto lines = log.Texts();
    EXPECT_TRUE(test::Contains(lines, "[KeltoMessageSession] Send notification failed. Error: 800706ba."));
}

TEST_F(KeltoSdkObjectsTest, GroupNameAndMembersAreReadAndFailuresGiveEmptyText) {
    peer.AddGroup(3, "Team", {"a", "b", "c,d"});
    sdk::KeltoSdkRootObject root = CreateKeltoSdkRootObject();
    EXPECT_EQ(GetKeltoGroupName(root, 3), u"Team");
    // Members come back in reverse order, joined by semicolons; the comma inside "c,d" is part of
    // the name. Reading needs no API set-up, just the root.
    EXPECT_EQ(GetKeltoGroupMembers(root, 3), u"c,d;b;a");
    // An empty root gives 80004003 and an unknown group ffffbaa5. Callers see the same empty text
    // for both, so the log alone tells them apart.
    EXPECT_EQ(GetKeltoGroupName(sdk::KeltoSdkRootObject(), 3), u"");
    EXPECT_EQ(GetKeltoGroupMembers(root, 99), u"");
    const auto lines = log.Texts();
    EXPECT_TRUE(test::Contains(lines, "[KeltoListener] Get group name failed. Error: 80004003."));
    EXPECT_TRUE(test::Contains(lines, "[KeltoListener] Get group members failed. Error: ffffbaa5."));
}

TEST(GroupMemberTextTest, AccountsAreTakenFromTheEnd) {
    // The search takes the last closing tag and the nearest opening tag before it, then goes on in
    // front of that. So "junk" stays inside the name in the third case, an empty name still gets
    // its separator ("x;"), and in the last case the leftover "<User>a" has no closing tag and is
    // ignored.
    const std::vector<std::pair<std::u16string, std::u16string>> cases = {
        {u"<User>a</User><User>b</User>", u"b;a"},
        {u"", u""},
        {u"<User>a</User>junk</User>", u"a</User>junk"},
        {u"<User></User><User>x</User>", u"x;"},
        {u"<User>a<User>b</User>", u"b"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(JoinGroupMembersFromEnd(text), expected) << std::string(text.begin(), text.end());
    }
}

}  // namespace
}  // namespace taliq::logic
