// Host selection over real loopback addresses: fronts 127.0.0.2 and
// 127.0.0.3, zones 127.0.0.4 and 127.0.0.5, all on the test's port rotation.
#include <unistd.h>

#include "cdn/rules/cdn_rules.h"
#include "net_fixture.h"
#include "peers/taliq/cdn/cdn_server.h"
#include "support/loopback_port.h"

namespace {

using cdntest::fastConfig;
using cdntest::ManualClock;
using cdntest::NetTest;
using taliq::peer::CdnTestServer;

// Runs CHostService against real loopback servers and checks which host it puts first, using the
// candidate list, the port index and the library's log lines. The fixture installs a three-port
// rotation and places listening or silent servers on chosen addresses; most tests then pass a
// request's IPs to a service and call order(), which triggers the selection and returns the list.
// The port index and the cached winner are static state shared by services, so NetTest resets them
// around each test. Expiry is reached by moving ManualClock, not by waiting.
const std::string kA = "127.0.0.2";
const std::string kB = "127.0.0.3";
const std::string kC = "127.0.0.4";
const std::string kD = "127.0.0.5";

class HostServiceTest : public NetTest {
protected:
    void SetUp() override {
        NetTest::SetUp();
        for (int i = 0; i < 3; ++i) {
            ports[i] = reserved[i].port();
            // A fatal failure in SetUp makes gtest skip the test body, so no test runs with port 0
            // in its rotation.
            ASSERT_NE(0, ports[i]);
        }
        CdnNetConfig config = fastConfig({ports[0], ports[1], ports[2]});
        // Replaces fastConfig's 2000 ms, so tests with silent hosts, which never answer, stay
        // short.
        config.speedTestWaitMs = 300;
        setCdnNetConfig(config);
    }
    // The base stops all handlers first, so the servers are destroyed only when no handler still
    // talks to them.
    void TearDown() override {
        NetTest::TearDown();
        servers.clear();
    }
    // Listens on the first port only, which is where the rotation stands after the reset in
    // NetTest::SetUp.
    void listen(const std::string& host) {
        servers.push_back(std::make_unique<CdnTestServer>(host, ports[0]));
    }
    // Covers all three ports; on a port left out, the reservation would refuse the connect instead
    // of leaving it unanswered.
    void silent(const std::string& host) {
        for (uint16_t port : ports) {
            servers.push_back(
                std::make_unique<CdnTestServer>(host, port, CdnTestServer::Mode::kSilent));
        }
    }
    CDownloadRequest request() {
        CDownloadRequest r;
        r.addFrontIp(kA);
        r.addFrontIp(kB);
        r.addZoneIp(kC);
        r.addZoneIp(kD);
        return r;
    }
    // The call to getAvailableHostEx must come first, because it runs the selection that reorders
    // the list copied afterwards.
    std::vector<std::string> order(CHostService& service) {
        EXPECT_NE(nullptr, service.getAvailableHostEx());
        return service.copyHostList();
    }

    // The rotation's ports: held for the whole test, on every address, so
    // that a host without a server of the test refuses, whatever runs beside.
    taliq::test::ReservedPort reserved[3];
    uint16_t ports[3] = {0, 0, 0};
    std::vector<std::unique_ptr<CdnTestServer>> servers;
};

TEST_F(HostServiceTest, AListeningFrontLeadsASilentOne) {
    silent(kA);
    listen(kB);
    CHostService service;
    service.setRequestHosts(request());
    // The winner kB moves to the head, the silent front kA still stays ahead of the zones, and the
    // zones keep their order.
    EXPECT_EQ((std::vector<std::string>{kB, kA, kC, kD}), order(service));
    EXPECT_EQ(kB, service.getAvailableHostEx()->host);
    EXPECT_EQ(1u, logCount("frontip is available, frontip first."));
    EXPECT_EQ(ports[0], cdnPortAt(CHostService::portIndex()));
    // The winner's connection waits in the cache for the handler's first connect.
    int socket = service.getBestSocketEx();
    ASSERT_GE(socket, 0);
    EXPECT_EQ(kB, peerAddressText(socket));
    ::close(socket);
    EXPECT_EQ(-1, service.getBestSocketEx()) << "handed out once";
}

TEST_F(HostServiceTest, WithoutAnsweringFrontsTheZonesLead) {
    struct Case {
        const char* name;
        bool silentFronts;
    };
    for (const Case& c : {Case{"refused", false}, Case{"silent", true}}) {
        SCOPED_TRACE(c.name);
        // Both cases share one fixture, so servers, static selection state and log are wiped;
        // otherwise the second case could reuse the first's result and the exact counts would add
        // up.
        servers.clear();
        CHostService::resetHostSelection();
        log().clear();
        if (c.silentFronts) {
            silent(kA);
            silent(kB);
        }
        CHostService service;
        service.setRequestHosts(request());
        EXPECT_EQ((std::vector<std::string>{kC, kD, kA, kB}), order(service));
        EXPECT_EQ(1u, logCount("frontip is not available, zoneip first."));
        // Two silent fronts produce one timeout line, not two: they are waited for together.
        // Refused connects end without any timeout.
        EXPECT_EQ(c.silentFronts ? 1u : 0u, logCount("sock_select timeout."));
        EXPECT_EQ(-1, service.getBestSocketEx());
    }
}

TEST_F(HostServiceTest, AnUploadWithAUsableLastIpTakesItAloneWithoutASpeedTest) {
    CUploadRequest upload;
    upload.addFrontIp(kA);
    upload.addZoneIp(kC);
    upload.setLastIp(kD);
    // The command decides upload-ness; fill would set it, so set it the same way.
    UploadRequestSource source;
    source.rsaValue = std::string(128, 'r');
    upload.fill(source, UploadPackContent());
    CHostService service;
    service.setRequestHosts(upload);
    EXPECT_TRUE(service.isUpload());
    EXPECT_EQ((std::vector<std::string>{kD}), order(service));
    // This is only the start of the full log line checked further down, so it matches any line
    // with that beginning.
    EXPECT_EQ(0u, logCount("startup to check speed"));

    // A last IP "0.0.0.0" counts as none: the fronts are tested.
    CUploadRequest noLast;
    noLast.addFrontIp(kA);
    noLast.addZoneIp(kC);
    noLast.fill(source, UploadPackContent());
    CHostService none;
    none.setRequestHosts(noLast);
    none.setLastIp("0.0.0.0");
    EXPECT_FALSE(none.isLastIpUsable());
    // Nothing listens on either address, so the zone kC goes ahead of the front kA.
    EXPECT_EQ((std::vector<std::string>{kC, kA}), order(none));
    EXPECT_EQ(1u, logCount("startup to check speed for all hosts..."));
}

TEST_F(HostServiceTest, ASecondServiceTakesTheCachedWinnerAndRunsNoTest) {
    listen(kB);
    CHostService first;
    first.setRequestHosts(request());
    EXPECT_EQ(kB, order(first)[0]);
    CHostService second;
    second.setRequestHosts(request());
    EXPECT_EQ(kB, order(second)[0]);
    EXPECT_EQ(1u, logCount("startup to check speed for all hosts..."));
    // The index follows the request's order, kA = 0 and kB = 1, not the reordered list in which kB
    // is at 0.
    EXPECT_EQ(1u, logCount("get fastest host from cache, index = 1."));
}

TEST_F(HostServiceTest, AStaleWinnerSocketIsClosedNotHandedOut) {
    listen(kB);
    CHostService service;
    service.setRequestHosts(request());
    EXPECT_EQ(kB, order(service)[0]);
    // Moves past the thirty-second mark without real waiting. The service closes the socket
    // itself, so the test has none to close.
    ManualClock::advance(30001);
    EXPECT_EQ(-1, service.getBestSocketEx());
    EXPECT_EQ(1u, logCount("bestsocket timeouted. close it."));
}

TEST_F(HostServiceTest, TheCacheExpiresTenMinutesAfterItWasStarted) {
    listen(kB);
    CHostService first;
    first.setRequestHosts(request());
    order(first);
    // One millisecond past ten minutes, so the second service has to run its own speed test and
    // the startup line appears twice.
    ManualClock::advance(600001);
    CHostService second;
    second.setRequestHosts(request());
    order(second);
    EXPECT_EQ(2u, logCount("startup to check speed for all hosts..."));
}

TEST_F(HostServiceTest, PortsRotateOnFailuresAndAFifthHostIsRefused) {
    CHostService service;
    service.setLastIp(kA);
    for (const std::string& host : {kA, kB, kC, kD, std::string("127.0.0.6")})
        service.addHost(host);
    // The last IP kA, set beforehand, takes no additional place: kA to kD fill the four and the
    // fifth is dropped with a log line.
    EXPECT_EQ(4u, service.candidateCount());
    EXPECT_EQ(1u, logCount("add host too much , ignored host 127.0.0.6 "));

    CUploadRequest upload;
    upload.setLastIp(kA);
    UploadRequestSource source;
    source.rsaValue = std::string(128, 'r');
    upload.fill(source, UploadPackContent());
    CHostService rotating;
    rotating.setRequestHosts(upload);
    std::vector<uint16_t> seen;
    for (int i = 0; i < 4; ++i) {
        CDNComHostInfo* host = rotating.takeCurrentHost();
        ASSERT_NE(nullptr, host);
        EXPECT_EQ(kA, host->host);
        seen.push_back(static_cast<uint16_t>(host->port));
        // With the last IP as the only candidate, a failure can change just the port: indexes 0,
        // 1, 2, then 0 again.
        rotating.onCurrentHostFailed();
    }
    EXPECT_EQ((std::vector<uint16_t>{ports[0], ports[1], ports[2], ports[0]}), seen);
}

TEST_F(HostServiceTest, WhileStoppingNothingIsHandedOut) {
    listen(kB);
    pbc::cdn::setStopping(true);
    CHostService service;
    service.setRequestHosts(request());
    // Called directly because order() expects a host. The listening front would win here if the
    // library were not stopping.
    EXPECT_EQ(nullptr, service.getAvailableHostEx());
    EXPECT_EQ(-1, service.getBestSocketEx());
    pbc::cdn::setStopping(false);
}

TEST_F(HostServiceTest, InstallingRulesResetsThePortIndexAndTheCacheAndReconnects) {
    listen(kB);
    CHostService service;
    service.setRequestHosts(request());
    order(service);
    ASSERT_EQ(1u, CHostService::cacheGroupCount());

    // A connected handler sees the change on its next pass.
    CdnTestServer server("127.0.0.1", ports[0]);
    cdntest::RecordingScene scene;
    ASSERT_NE(nullptr, CPackService::instance()->sendPack(
                           cdntest::downloadRequest("rules", {"127.0.0.1"}), &scene));
    ASSERT_TRUE(scene.waitFor(1));
    // Moved off 0 so that the reset by installCdnRules can be seen.
    CHostService::setPortIndex(2);
    pbc::cdn::installCdnRules(nullptr, 0);
    EXPECT_EQ(0, CHostService::portIndex());
    EXPECT_EQ(0u, CHostService::cacheGroupCount());
    // The handler notices the change on its own thread, so the log is polled rather than read
    // once.
    EXPECT_TRUE(waitForLog("onNetworkChanged, longconn retry...."));
}

}  // namespace
