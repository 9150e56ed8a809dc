/*
 * Keeps the process's one backend in a function-local static, made on first use; SetBackend must
 * come before CurrentBackend, which otherwise prints a message and aborts.
 */
#include "plugin/ui/backend.h"

#include <cstdlib>
#include <cstdio>

namespace taliq::ui {
namespace {

std::shared_ptr<Backend>& Installed() {
    static std::shared_ptr<Backend> backend;
    return backend;
}

}  // namespace

void SetBackend(std::shared_ptr<Backend> backend) { Installed() = std::move(backend); }

Backend& CurrentBackend() {
    if (!Installed()) {
        std::fputs("window kit: no backend installed\n", stderr);
        std::abort();
    }
    return *Installed();
}

bool HasBackend() { return Installed() != nullptr; }

}  // namespace taliq::ui
