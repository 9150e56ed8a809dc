/*
 * Tests how a serialized rule buffer becomes the connection records that the library uses. Buffers
 * are built as protobuf messages or raw bytes and then parsed into a list of rules and a list of
 * entries, from which chooseCdnInfo picks one record per key. The installation test runs the whole
 * path: it fills the global slots, calls the observers and files the entries with the task
 * manager. That last step happens on the manager's own queue, so the test waits for it before
 * looking.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "cdn/comm/message_queue.h"
#include "cdn/core/cdn_state.h"
#include "cdn/rules/cdn_rule.pb.h"
#include "cdn/rules/cdn_rules.h"
#include "cdn/stream/task_manager.h"
#include "support/xlog_capture.h"

namespace {

using cdntest::CdnLogTest;
using namespace pbc::cdn;

// 127.0.0.1 and friends as the rule buffer holds them.
int32_t ip(int a, int b, int c, int d) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) | (static_cast<uint32_t>(b) << 8) |
                                (static_cast<uint32_t>(c) << 16) |
                                (static_cast<uint32_t>(d) << 24));
}

// The defaults make an entry that is just acceptable: two front and two zone addresses and a key.
// The seq also goes into the third octet, so an address in a result tells which entry it came
// from. The route owns the returned entry.
Rimbo::CDNIpInfo* addEntry(Rimbo::CDNDnsRoute& route, int seq, int fronts = 2, int zones = 2,
                           const std::string& key = "secretkey") {
    auto* entry = route.add_ipinfo();
    entry->set_seq(seq);
    entry->set_spare2(0);
    entry->set_spare5(0);
    for (int i = 0; i < fronts; ++i)
        entry->add_frontip(ip(10, 0, seq & 0xFF, i + 1));
    for (int i = 0; i < zones; ++i)
        entry->add_zoneip(ip(172, 16, seq & 0xFF, i + 1));
    // An empty key leaves the field unset instead of storing an empty value.
    if (!key.empty())
        entry->set_authkey(key);
    return entry;
}

void addRule(Rimbo::CDNDnsRoute& route, int sortkey, int biz, int seq) {
    auto* rule = route.add_ruleinfo();
    rule->set_sortkey(sortkey);
    rule->set_biz(biz);
    rule->set_seq(seq);
}

Rimbo::CDNDnsRoute newRoute() {
    Rimbo::CDNDnsRoute route;
    route.set_version(2);
    route.set_uin(-5);  // shows as 4294967291
    return route;
}

std::string bytes(const Rimbo::CDNDnsRoute& route) {
    // Partial serialization does not insist on required fields, which lets tests build buffers
    // that the parser has to reject.
    return route.SerializePartialAsString();
}

void install(const std::string& buffer) {
    installCdnRules(reinterpret_cast<const uint8_t*>(buffer.data()),
                    static_cast<uint32_t>(buffer.size()));
}

// Waits until the stream task manager has filed everything posted so far.
void waitForTaskManager() {
    std::promise<void> done;
    // The call is queued behind everything posted earlier, so once it has run, that work is done.
    // The promise can be captured by reference because this function does not return before then.
    MessageQueue::PostCall(TaskManager::Instance()->handler(), [&] { done.set_value(); });
    done.get_future().wait();
}

class RulesTest : public CdnLogTest {
protected:
    int captureLevel() const override { return kLevelInfo; }
    void TearDown() override {
        // The slots are global and numbered from 1; emptying them keeps installed records out of
        // the next test.
        for (int slot = 1; slot <= kCdnInfoSlots; ++slot)
            setCdnInfo(slot, CdnInfo());
        CdnLogTest::TearDown();
    }
    bool parse(const std::string& buffer) {
        // Some tests parse several buffers, so results of an earlier one are dropped first.
        rules.clear();
        infos.clear();
        return ParseCdnRuleInfo(reinterpret_cast<const uint8_t*>(buffer.data()),
                                static_cast<uint32_t>(buffer.size()), rules, infos);
    }
    std::vector<IPRule> rules;
    std::vector<CdnInfo> infos;
};

TEST_F(RulesTest, EntriesAreSkippedOrKept) {
    Rimbo::CDNDnsRoute route = newRoute();
    addEntry(route, 5, 2, 2, "");  // no key
    addEntry(route, 6, 1, 3);      // too few front addresses
    addEntry(route, 7, 2, 1);      // too few zone addresses
    auto* kept = addEntry(route, 8, 3, 2);
    kept->set_frontip(0, 16777343);  // 127.0.0.1
    addRule(route, 1, 0, 8);
    ASSERT_TRUE(parse(bytes(route)));
    ASSERT_EQ(infos.size(), 1u);
    const CdnInfo& info = infos[0];
    EXPECT_EQ(info.seq, 8);
    EXPECT_EQ(info.version, 2);
    EXPECT_EQ(info.uin, 4294967291u);
    EXPECT_EQ(info.frontip1, "127.0.0.1");
    EXPECT_EQ(info.frontip2, "10.0.8.2");  // the third is dropped
    EXPECT_EQ(info.zoneip1, "172.16.8.1");
    EXPECT_EQ(info.zoneip2, "172.16.8.2");
    EXPECT_EQ(std::string(static_cast<const char*>(info.authkey.ptr()), info.authkey.length()),
              "secretkey");
    EXPECT_EQ(rules.size(), 1u);
    // The skipped entries are logged in buffer order, with the sizes given as front, then zone.
    // Entry 6 shows that three zone addresses do not make up for a missing front one.
    EXPECT_EQ(log().texts(),
              (std::vector<std::string>{
                  "cdnrule buffersize:" + std::to_string(bytes(route).size()),
                  "empty authkey. ingore 0,seq:5", "invalid frontip or zoneip. size: 1,3",
                  "invalid frontip or zoneip. size: 2,1", "ip count:1, rule count:1"}));
}

TEST_F(RulesTest, PortsAreCutDroppedAndLimited) {
    Rimbo::CDNDnsRoute route = newRoute();
    auto* entry = addEntry(route, 1);
    for (int port : {0, 443, 65616})
        entry->add_port(port);
    for (int i = 1; i <= 12; ++i)
        entry->add_port(8000 + i);
    ASSERT_TRUE(parse(bytes(route)));
    ASSERT_EQ(infos.size(), 1u);
    // 0 is dropped, and 65616 is cut to 16 bits: 65616 - 65536 = 80. The list stops at ten ports,
    // so after 443 and 80 there is room for 8001 to 8008, and the last four are left out.
    EXPECT_EQ(infos[0].ports,
              (std::vector<uint16_t>{443, 80, 8001, 8002, 8003, 8004, 8005, 8006, 8007, 8008}));
}

// Repeated numbers may come packed: seq 3, spare2, frontip [1, 2] packed,
// spare5, zoneip [3, 4] packed, authkey "k".
TEST_F(RulesTest, PackedRepeatedNumbersAreAccepted) {
    // The explicit length is needed because the literal contains zero bytes, at which a plain
    // string constructor would stop.
    const std::string entry = std::string(
        "\x08\x03\x10\x00\x1a\x02\x01\x02\x28\x00\x32\x02\x03\x04"
        "\x42\x01k",
        17);
    // The entry's length fits in one byte here because 17 is below 128; a longer entry would need
    // a varint of several bytes.
    const std::string route =
        std::string("\x08\x01\x10\x02\x3a", 5) + static_cast<char>(entry.size()) + entry;
    ASSERT_TRUE(parse(route));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].frontip1, "1.0.0.0");
    EXPECT_EQ(infos[0].zoneip2, "4.0.0.0");
}

TEST_F(RulesTest, BadBuffersFailToParse) {
    Rimbo::CDNDnsRoute noUin;
    noUin.set_version(1);
    Rimbo::CDNDnsRoute badEntry = newRoute();
    badEntry.add_ipinfo()->set_seq(1);  // spare2 and spare5 missing
    Rimbo::CDNDnsRoute badRule = newRoute();
    badRule.add_ruleinfo()->set_biz(1);  // sortkey missing
    const std::string cases[] = {bytes(noUin), bytes(badEntry), bytes(badRule),
                                 std::string("\xff\xff\xff", 3)};
    // A missing required field fails the whole buffer, even inside a single entry or rule, and is
    // logged exactly once.
    for (const auto& buffer : cases) {
        log().clear();
        EXPECT_FALSE(parse(buffer));
        EXPECT_EQ(log().count("parse cdnrule failed."), 1u);
    }
    EXPECT_FALSE(ParseCdnRuleInfo(nullptr, 5, rules, infos));
}

struct SelectionCase {
    const char* name;
    std::vector<std::array<int, 2>> rules;  // biz, seq
    int key;
    int expectedSeq;  // 0: the empty record
};

// The first rule whose biz is the key or 0 decides, even when its seq leads nowhere: key 1 with
// rules {1, 9} and {0, 3} gives the empty record, since no entry 9 exists and the wildcard after
// it is not tried.
TEST_F(RulesTest, RecordSelectionPerKey) {
    const SelectionCase cases[] = {
        {"wildcard first", {{0, 7}, {1, 3}}, 1, 7},
        {"exact first", {{1, 3}, {0, 7}}, 1, 3},
        {"first match names no entry", {{1, 9}, {0, 3}}, 1, 0},
        {"minus one selects none", {{1, -1}, {0, 3}}, 1, 0},
        {"other key skipped", {{2, 3}, {0, 7}}, 1, 7},
        {"key two", {{2, 3}, {0, 7}}, 2, 3},
        {"no rule", {{3, 3}}, 4, 0},
    };
    Rimbo::CDNDnsRoute route = newRoute();
    addEntry(route, 3);
    addEntry(route, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a copy that has the entries but no rules, so rules do not pile up
        // from case to case.
        Rimbo::CDNDnsRoute withRules = route;
        for (const auto& r : c.rules)
            addRule(withRules, 1, r[0], r[1]);
        ASSERT_TRUE(parse(bytes(withRules)));
        CdnInfo chosen = chooseCdnInfo(rules, infos, c.key);
        if (c.expectedSeq == 0) {
            EXPECT_TRUE(chosen.isEmpty());
        } else {
            EXPECT_EQ(chosen.seq, c.expectedSeq);
            EXPECT_FALSE(chosen.isEmpty());
        }
    }
}

TEST_F(RulesTest, InstallFillsSlotsFilesRulesAndLogsNoKey) {
    std::vector<int> observed;
    // The observer captures nothing and stays registered, so it reaches the local vector through a
    // static pointer. The pointer is cleared at the end, and calls made after that do nothing.
    static std::vector<int>* sink = nullptr;
    sink = &observed;
    addCdnRulesObserver([] {
        if (sink)
            sink->push_back(1);
    });
    Rimbo::CDNDnsRoute route = newRoute();
    addEntry(route, 3, 2, 2, "\x01\x02\xAB\xCD-key-bytes");
    addEntry(route, 7, 2, 2, "other-key");
    addRule(route, 2, 2, 3);
    addRule(route, 1, 0, 7);
    install(bytes(route));
    // The rule for biz 2 comes ahead of the wildcard, so slot 2 gets entry 3. It does not match
    // keys 1, 3 and 4, which fall through to entry 7.
    EXPECT_EQ(getCdnInfo(1).seq, 7);
    EXPECT_EQ(getCdnInfo(2).seq, 3);
    EXPECT_EQ(getCdnInfo(3).seq, 7);
    EXPECT_EQ(getCdnInfo(4).seq, 7);
    EXPECT_EQ(observed.size(), 1u);
    EXPECT_EQ(log().count("cdn info from rulebuffer:"), 1u);
    EXPECT_EQ(
        log().count("\r\nseq:3, biz:2, app:0, file:0, op:0\r\nseq:7, biz:0, app:0, file:0, op:0"),
        1u);
    EXPECT_EQ(log().count("\r\nseq:7, ip: 10.0.7.1,10.0.7.2,172.16.7.1,172.16.7.2, "
                          "authkey:***(9 bytes), portnum:0"),
              4u);  // its table entry, then slots 1, 3 and 4
    // Neither key may appear in any line, in clear text or as hex; "abcd" would come from the
    // third and fourth bytes of the first key.
    for (const auto& text : log().texts()) {
        EXPECT_EQ(text.find("abcd"), std::string::npos);
        EXPECT_EQ(text.find("6f746865"), std::string::npos);  // "othe" in hex
        EXPECT_EQ(text.find("other-key"), std::string::npos);
    }
    waitForTaskManager();
    auto filed = TaskManager::Instance()->hostService().infosForNetwork("other");
    // Both entries are filed in buffer order, including those that a rule picks for just one slot.
    ASSERT_EQ(filed.size(), 2u);
    EXPECT_EQ(filed[0].seq, 3);

    // Undecodable rules empty every slot; the rest of the installation still runs.
    install("\xff\xff");
    for (int slot = 1; slot <= kCdnInfoSlots; ++slot)
        EXPECT_TRUE(getCdnInfo(slot).isEmpty());
    // The second call shows that observers are told even when the new rules could not be read.
    EXPECT_EQ(observed.size(), 2u);
    waitForTaskManager();
    EXPECT_TRUE(TaskManager::Instance()->hostService().infosForNetwork("other").empty());
    sink = nullptr;
}

}  // namespace
