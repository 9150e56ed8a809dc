#pragma once

// Tells when a connection has ended, on whichever thread it ended: the token
// goes into the connection's dispatcher, and is gone once the connection and
// every call of its dispatcher are. An inline dispatcher's reader may end the
// connection and go on detached; once `ended` is ready it touches nothing its
// owner made.

#include <future>
#include <memory>

namespace keltofuzz {

struct ConnectionEnd {
    struct Token {
        ~Token() { promise.set_value(); }
        std::promise<void> promise;
    };
    std::shared_ptr<Token> token = std::make_shared<Token>();
    // Shared: each thread that waits or looks holds its own copy.
    std::shared_future<void> ended = token->promise.get_future().share();
};

}  // namespace keltofuzz
