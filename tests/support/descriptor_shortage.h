#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace taliq::test {

// While it lives, the process may open only `free` more descriptors above
// the lowest free one (its soft limit lowered to that), as on a machine that
// has run short of them. Other threads must not open or close descriptors
// meanwhile.
class DescriptorShortage {
public:
    explicit DescriptorShortage(int free) {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        const int lowest = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
        if (lowest >= 0) {
            ::close(lowest);
        }
        rlimit shorter = before_;
        shorter.rlim_cur = static_cast<rlim_t>(lowest + free);
        ::setrlimit(RLIMIT_NOFILE, &shorter);
    }
    ~DescriptorShortage() { ::setrlimit(RLIMIT_NOFILE, &before_); }

    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

private:
    rlimit before_{};
};

}  // namespace taliq::test
