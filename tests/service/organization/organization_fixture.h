#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "peers/kelto/kelto_installation.h"
#include "service/organization/database/database_reader.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace taliq::test {

// A KELTO installation in a temporary folder and a reader's options that find
// it; our own temporary copies go to a folder beside it.
class InstallationFixture : public ::testing::Test {
protected:
    explicit InstallationFixture(peer::kelto::InstallationOptions options = {})
        : kelto_(dir_ / "kelto", std::move(options)) {}

    storage::DatabaseReaderOptions ReaderOptions() const {
        storage::DatabaseReaderOptions options;
        options.location.install_dir = kelto_.root();
        options.location.temp_dir = dir_ / "temp";
        options.busy_timeout = std::chrono::milliseconds(2000);
        return options;
    }

    static peer::kelto::PeerUser User(std::int32_t id, const std::string& account) {
        peer::kelto::PeerUser user;
        user.id = id;
        user.account = account;
        user.name = "Name " + account;
        return user;
    }

    static std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
    }
    static bool HasLineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }

    TempDir dir_{"ktq-org"};
    peer::kelto::KeltoInstallation kelto_;
};

}  // namespace taliq::test
