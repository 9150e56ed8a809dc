#pragma once

// Tells when a connection has ended, on whichever thread it ended: the token
// goes into the connection's dispatcher, as its only copy, and so goes with
// the connection. An inline dispatcher's reader may end the connection and go
// on detached; once `ended` is ready it touches nothing its owner made.

#include <future>
#include <memory>

namespace keltofuzz {

struct ConnectionEnd {
    struct Token {
        ~Token() { promise.set_value(); }
        std::promise<void> promise;
    };
    std::shared_ptr<Token> token = std::make_shared<Token>();
    std::future<void> ended = token->promise.get_future();
};

}  // namespace keltofuzz
