/*
 * Gives a test its own installed copy of a program, which it runs with a mode as the single
 * argument and whose output it can read as text or as key and value pairs.
 */
#pragma once

// A copy of a helper program installed as <temp>/X/bin/<name>, the layout the
// programs are installed in.

#include <map>
#include <sstream>

#include "common/base/system/test_child_process.h"
#include "support/temp_dir.h"

namespace taliq::test {

class StagedInstall {
public:
    explicit StagedInstall(const std::filesystem::path& program,
                           const std::string& name = "KeltoTaliqService")
        : root_(dir_.path() / "X"), program_(root_ / "bin" / name) {
        // copy_file does not make the target's folder, so it must exist first. A failure in either
        // call throws out of the constructor.
        std::filesystem::create_directories(program_.parent_path());
        std::filesystem::copy_file(program, program_);
    }

    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& program() const { return program_; }

    ChildResult Run(const std::string& mode) const { return RunChild({program_.string(), mode}); }

    // The "key=value" lines a run printed.
    std::map<std::string, std::string> RunForValues(const std::string& mode) const {
        std::map<std::string, std::string> values;
        std::istringstream lines(Run(mode).output);
        std::string line;
        while (std::getline(lines, line)) {
            // Splits at the first '=', so "a=b=c" gives "b=c" for "a". Lines without one are
            // skipped, and a repeated key keeps its last value.
            const auto equals = line.find('=');
            if (equals != std::string::npos) {
                values[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        return values;
    }

private:
    // Declared first because root_ is built from it, and members are initialised in the order of
    // declaration.
    TempDir dir_{"ktq-stage"};
    std::filesystem::path root_;
    std::filesystem::path program_;
};

}  // namespace taliq::test
