#pragma once

#include <cstdint>

#include "service/message/retry/retry_backoff.h"

namespace taliq::logic {

// Why a delivery call into KELTO failed, by its code (the SDK's error, or
// kKeltoSessionNotReady when the session made no call). KELTO not being there
// (no server, a lost or dead connection, no answer, the application not
// registered, the SDK objects gone) is kUnreachable; any other code is KELTO
// refusing this message. Any thread.
FailureKind ClassifyKeltoFailure(std::int32_t code);

}  // namespace taliq::logic
