// The KELTO peer program lays out an installation and changes its
// organisation from a standard-input script, as a demo drives it; the reader
// finds what the script wrote.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "service/organization/database/database_reader.h"
#include "service/organization/installation_fixture.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the child gets
// the test's environment.
extern char** environ;

namespace taliq::storage {
namespace {

// Runs the peer program with `script` on its standard input; its standard
// output is returned once it has ended.
std::string RunPeerScript(const test::TempDir& dir, const std::string& script) {
    // The whole script is on disk before the child starts, so it meets end of file after the last
    // line and no pipes need serving.
    test::WriteFile(dir / "script.txt", script);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, (dir / "script.txt").c_str(), O_RDONLY, 0);
    // Standard error is not redirected and stays that of the test.
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "output.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv needs writable char pointers, so the path is copied into a local string. posix_spawn
    // does not search PATH, so it has to be a real path.
    std::string program = KELTO_PEER_PROGRAM;
    char* argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waiting first makes sure the output file is complete before it is read.
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return test::ReadFile(dir / "output.txt");
}

TEST(InstallationScript, ThePeerProgramChangesTheOrganisationTheReaderReads) {
    test::TempDir dir("ktq-script");
    const auto root = dir / "kelto";
    // Names may hold spaces, and user-add ends with department ids, so user 11 joins department 2.
    // A level is tied to the account, hence li.si, the account after the change, while detail goes
    // by id.
    const auto output = RunPeerScript(dir, "install " + root.string() + "\n" +
                                               "dept-add 1 0 Head office\n"
                                               "dept-add 2 1 Sales\n"
                                               "dept-add 3 1 Gone\n"
                                               "dept-change 2 1 Sales and marketing\n"
                                               "dept-remove 3\n"
                                               "user-add 10 zhang Zhang 1 2\n"
                                               "user-add 11 li Li 2\n"
                                               "user-add 12 wang Wang\n"
                                               "user-change 11 li.si Li Si\n"
                                               "user-exclude 12 1\n"
                                               "user-remove 10\n"
                                               "level li.si 3\n"
                                               "detail 11 Manager\n"
                                               "store-file AB12 hello\n"
                                               "user-add x bad\n"
                                               "quit\n");
    EXPECT_NE(output.find("path=" + (root / "Files/Common/AB/AB12.dat").string()),
              std::string::npos)
        << output;
    // The bad id x gives an error line but neither ends the script nor changes the exit code,
    // which RunPeerScript expects to be 0.
    EXPECT_NE(output.find("error: bad arguments for user-add"), std::string::npos) << output;
    EXPECT_EQ(test::ReadFile(root / "Files/Common/AB/AB12.dat"), "hello");

    DatabaseReaderOptions options;
    options.location.install_dir = root;
    options.location.temp_dir = dir / "temp";
    DatabaseReader reader(options);
    std::int32_t department_version = 0, user_version = 0;
    // Loads both lists too, so no separate load is needed before reading them.
    ASSERT_TRUE(reader.GetDataVersions(department_version, user_version));
    ASSERT_EQ(reader.departments().size(), 2u);
    EXPECT_EQ(reader.departments()[1]->name, u"Sales and marketing");
    ASSERT_EQ(reader.users().size(), 2u);
    // User 10 was removed, so li with id 11 comes first.
    const auto& li = *reader.users()[0];
    EXPECT_EQ(li.account, u"li.si");
    EXPECT_EQ(li.name, u"Li Si");
    EXPECT_EQ(li.level, 3);
    EXPECT_EQ(li.position, u"Manager");
    EXPECT_EQ(li.departmentIds, std::vector<std::int32_t>{2});
    EXPECT_TRUE(reader.users()[1]->excluded);
    // Every insert and update took the next row version.
    EXPECT_EQ(department_version, 4);
    EXPECT_EQ(user_version, 9);
}

}  // namespace
}  // namespace taliq::storage
