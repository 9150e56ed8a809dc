#pragma once

// The names of a task's own files, and the start's sweep of those that
// tasks of an earlier run left behind (a crash or a kill ends a task without
// its end, and the service never gives a key to a second task, so nothing
// would ever read or remove them).
//
// A resume file is the library root text, a kind's folder, "/", the 32
// lower-case hexadecimal digits of the MD5 of the task's key, and ".info";
// the root is used unchanged, with no separator added. A download's working
// file is its target followed by ".cdncomtdl".

#include <cstddef>
#include <string>
#include <vector>

namespace pbc::cdn {

inline constexpr char kDownloadResumeFolder[] = "cdn/download";
inline constexpr char kUploadResumeFolder[] = "cdn/upload";
inline constexpr char kResumeFileSuffix[] = ".info";
inline constexpr char kWorkingFileSuffix[] = ".cdncomtdl";

// The resume file of the task with `fileKey` under `root` (cut as the
// library keeps it) in `folder`, one of the two above.
std::string resumeFilePath(const std::string& root, const char* folder, const std::string& fileKey);
// A working file's name: a name of its own followed by ".cdncomtdl".
bool isWorkingFileName(const std::string& name);
// A resume file's name: 32 lower-case hexadecimal digits, then ".info".
bool isResumeFileName(const std::string& name);

struct TaskFileSweep {
    size_t removed = 0;
    // Regular files of those names that could not be removed.
    size_t failed = 0;
    // What bears such a name but is not a regular file (a folder, a link, a
    // pipe...), or stands in place of a folder the sweep would walk: never
    // removed, never followed.
    std::vector<std::string> leftAlone;
};

// Removes the resume files that lie directly in `root` + "cdn/download" and
// `root` + "cdn/upload", and every working file below `workingFolder` (the
// owner's own download folder), walked to any depth. Only regular files of
// those exact names go; links are never followed, so nothing outside those
// folders is touched, and a folder that is a link is not walked. Each
// failure and each entry left alone is logged. Call before the library is
// inited, when no task can own a file: while it is inited nothing is
// removed.
TaskFileSweep sweepTaskFiles(const std::string& root, const std::string& workingFolder);

}  // namespace pbc::cdn
