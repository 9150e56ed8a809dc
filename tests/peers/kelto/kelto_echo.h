#pragma once

// The message event KELTO reports back for a delivery into it (its echo), as a
// KELTO user's message the peer can write: a text or group text as an instant
// message, a file as an instant message with one "Img" or "File" element in the
// file store, a notification as an alert.

#include <functional>
#include <string>

#include "peers/kelto/kelto_peer.h"

namespace taliq::peer::kelto {

struct EchoStyle {
    // Carried as the echo's "im_message_id" when not empty (instant messages).
    std::string message_id;
    // Applied to a text or notification text before it is written (KELTO may
    // change line ends and blanks).
    std::function<std::string(const std::string&)> text;
};

// The echo of a recorded delivery; throws std::invalid_argument for an
// operation that has none (group member changes).
WrittenMessage EchoOf(const Delivery& delivery, const EchoStyle& style = {});

// "<Msg><Img .../></Msg>" (image) or "<Msg><File .../></Msg>" naming one file
// of the store.
std::string FileContent(bool image, const std::string& file_name, const std::string& file_id,
                        std::uint64_t size);

}  // namespace taliq::peer::kelto
