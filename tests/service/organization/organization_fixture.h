/*
 * Stands in for the database when the organisation code is tested. A test builds department and
 * user records, hands them over with Set, and the code under test reads them back through the
 * monitor interface. One mutex guards the lists, versions, listeners and counters, since a test
 * may change them while another thread reads. Changing the data notifies nobody: a test calls
 * FireChanged when the listeners should hear of it. Two helpers search captured log lines.
 */
#pragma once

// The organisation side's neighbours for tests: a database monitor whose
// lists and versions the test sets, records to fill it, and the login
// fixture's Taliq peer, cgi session and configuration over real sockets.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/login/login_fixture.h"
#include "service/managers/bridge_managers.h"
#include "service/organization/model/kelto_records.h"
#include "support/wait.h"

namespace taliq::test {

// Gives a pointer to const, so the record cannot be changed through it once it is in a list. A
// parent of 0 marks the top: Department(1, 0, ...) is the root and Department(2, 1, ...) sits
// below it.
inline std::shared_ptr<const model::KeltoDepartment> Department(std::int32_t id,
                                                               std::int32_t parent,
                                                               std::u16string name,
                                                               std::int16_t sort = 0) {
    auto department = std::make_shared<model::KeltoDepartment>();
    department->id = id;
    department->parentId = parent;
    department->name = std::move(name);
    department->sortOrder = sort;
    return department;
}

// Stays mutable, unlike Department, so that a test can fill further fields before handing the user
// over, as the uploader tests do with the password.
inline std::shared_ptr<model::KeltoUser> User(std::int32_t id, std::u16string account,
                                              std::u16string name = u"",
                                              std::vector<std::int32_t> departments = {}) {
    auto user = std::make_shared<model::KeltoUser>();
    user->id = id;
    user->account = std::move(account);
    user->name = std::move(name);
    user->departmentIds = std::move(departments);
    return user;
}

// A database monitor the test fills. Listeners are called on the thread that
// calls FireChanged, as the real one calls them on its own.
class FakeDatabaseMonitor : public logic::DatabaseMonitorInterface {
public:
    void Set(logic::KeltoDepartmentList departments, logic::KeltoUserList users,
             std::int32_t department_version, std::int32_t user_version) {
        std::lock_guard lock(mutex_);
        departments_ = std::move(departments);
        users_ = std::move(users);
        department_version_ = department_version;
        user_version_ = user_version;
    }
    // Moves the versions while the lists, and with them the counts, stay as they are.
    void SetVersions(std::int32_t department_version, std::int32_t user_version) {
        std::lock_guard lock(mutex_);
        department_version_ = department_version;
        user_version_ = user_version;
    }
    void FireChanged() {
        // The listeners are copied and the mutex is released before they are called. The mutex is
        // not recursive, so a listener that reads GetUserVersion on this same thread would
        // otherwise deadlock.
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard lock(mutex_);
            listeners = listeners_;
        }
        for (const auto& listener : listeners) {
            listener();
        }
    }
    int starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }
    int stops() const {
        std::lock_guard lock(mutex_);
        return stops_;
    }

    bool Initialize() override { return true; }
    // Starts no thread. The count lets a test prove that the manager passed its own Start on, and
    // did so once.
    void Start() override {
        std::lock_guard lock(mutex_);
        ++starts_;
    }
    void Stop() override {
        std::lock_guard lock(mutex_);
        ++stops_;
    }
    void AddListener(std::function<void()> listener) override {
        std::lock_guard lock(mutex_);
        listeners_.push_back(std::move(listener));
    }
    logic::KeltoUserList GetAccounts() const override {
        std::lock_guard lock(mutex_);
        return users_;
    }
    logic::KeltoDepartmentList GetDepartments() const override {
        std::lock_guard lock(mutex_);
        return departments_;
    }
    std::int32_t GetDepartmentVersion() const override {
        std::lock_guard lock(mutex_);
        return department_version_;
    }
    std::int32_t GetUserVersion() const override {
        std::lock_guard lock(mutex_);
        return user_version_;
    }

private:
    mutable std::mutex mutex_;
    logic::KeltoDepartmentList departments_;
    logic::KeltoUserList users_;
    std::int32_t department_version_ = 0;
    std::int32_t user_version_ = 0;
    std::vector<std::function<void()>> listeners_;
    int starts_ = 0;
    int stops_ = 0;
};

// Matches a part of a line, whereas CountLines compares whole lines: a longer line that merely
// contains the text is not counted there.
inline bool ContainsText(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& line : lines) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

inline std::size_t CountLines(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), text));
}

}  // namespace taliq::test
