#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace taliq::test {

// UndefinedBehaviorSanitizer (built with AddressSanitizer in the sanitizer
// preset) checks an object's dynamic type, the first time it meets the type,
// through a pipe of its own: under a shortage that check fails and reports a
// false "invalid vptr" at whatever new type comes first, a different one each
// run. That build cannot test a shortage; the others do.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kDescriptorShortageTestable = false;
#else
inline constexpr bool kDescriptorShortageTestable = true;
#endif
inline constexpr const char* kDescriptorShortageUntestable =
    "the sanitizer's own type checks need descriptors a shortage takes";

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
