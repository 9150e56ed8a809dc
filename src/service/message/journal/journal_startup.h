#pragma once

// The start-up's cleaning of the transfer folders: what a killed run left
// there goes, what the journal's items still need stays. Runs on the thread
// that starts the service, before the managers start; no manager may be
// writing into the folders meanwhile.

#include <cstddef>
#include <filesystem>
#include <vector>

namespace taliq::logic {

// Removes every file, link and folder below each of `folders` (the folders
// themselves stay) that `held` does not keep: a held file keeps itself and the
// folders above it, a held folder everything below it. Links are removed as
// links, never followed. Each removal is logged on its own line; one that
// fails is logged and the rest still go. Returns the count removed.
std::size_t RemoveUnheldFiles(const std::vector<std::filesystem::path>& folders,
                              const std::vector<std::filesystem::path>& held);

}  // namespace taliq::logic
