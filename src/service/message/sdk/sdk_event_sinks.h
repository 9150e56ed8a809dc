#pragma once

// Receivers of the KELTO SDK's events. A sink connects to its source (the api
// object for messages, the state object for presence) with Advise and forwards
// each event to its listener on the thread the SDK dispatches to (the
// UIThread). The owning session keeps the sink in a unique_ptr: destroying it
// disconnects it, and no event of the old source reaches the listener after
// that, also none already queued.

#include <cstdint>
#include <memory>

#include "common/kelto_sdk/kelto_sdk.h"

namespace taliq::logic {

namespace sdk = platform::kelto;

// The common part of both sinks.
class SdkEventSink : public sdk::EventSink {
public:
    static constexpr std::uint32_t kNotConnected = 0xFEFEFEFE;

    // Disconnects (the result is ignored) and releases the source.
    ~SdkEventSink() override;

    SdkEventSink(const SdkEventSink&) = delete;
    SdkEventSink& operator=(const SdkEventSink&) = delete;

    // Connects to the source. A failure is logged with the sink's sentence and
    // gives false. Calling it on a connected sink is a programming error and
    // throws SdkError(E_FAIL).
    bool Advise();
    std::uint32_t cookie() const { return cookie_; }
    // The code of the last failed Advise; kSOk before any.
    sdk::HResult advise_failure() const { return advise_failure_code_; }

protected:
    SdkEventSink(sdk::KeltoSdkEventSource source, const char* advise_failure);
    virtual void OnDataEvent(const sdk::KeltoSdkDataObject& data) = 0;
    virtual void OnApplicationStopEvent(std::int32_t code) = 0;

private:
    void Invoke(const sdk::SdkEvent& event) override;

    sdk::KeltoSdkEventSource source_;
    const char* advise_failure_;
    sdk::HResult advise_failure_code_ = sdk::kSOk;
    std::uint32_t cookie_ = kNotConnected;
};

class MessageEventSink final : public SdkEventSink {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void OnMessage(const sdk::KeltoSdkDataObject& data) = 0;
        virtual void OnApplicationStop(std::int32_t code) = 0;
    };

    // Not connected yet; holds a reference to the api object, none to the
    // listener.
    static std::unique_ptr<MessageEventSink> Create(const sdk::KeltoSdkApiObject& source,
                                                    Listener* listener);

private:
    MessageEventSink(const sdk::KeltoSdkApiObject& source, Listener* listener);
    void OnDataEvent(const sdk::KeltoSdkDataObject& data) override;
    void OnApplicationStopEvent(std::int32_t code) override;

    Listener* listener_;
};

class StatusEventSink final : public SdkEventSink {
public:
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void OnStatusChange(const sdk::KeltoSdkDataObject& data) = 0;
        virtual void OnApplicationStop(std::int32_t code) = 0;
    };

    static std::unique_ptr<StatusEventSink> Create(const sdk::KeltoSdkStateObject& source,
                                                   Listener* listener);

private:
    StatusEventSink(const sdk::KeltoSdkStateObject& source, Listener* listener);
    void OnDataEvent(const sdk::KeltoSdkDataObject& data) override;
    void OnApplicationStopEvent(std::int32_t code) override;

    Listener* listener_;
};

}  // namespace taliq::logic
