#include "service/message/sdk/sdk_event_sinks.h"

#include "common/base/log/log.h"
#include "service/message/sdk/kelto_sdk_objects.h"

namespace taliq::logic {

SdkEventSink::SdkEventSink(sdk::KeltoSdkEventSource source, const char* advise_failure)
    : source_(std::move(source)), advise_failure_(advise_failure) {}

SdkEventSink::~SdkEventSink() {
    try {
        source_.Unadvise(cookie_);
    } catch (const sdk::SdkError&) {
        // A sink that never connected, or a source whose server is gone.
    }
    cookie_ = kNotConnected;
    source_.Reset();
}

bool SdkEventSink::Advise() {
    if (cookie_ != kNotConnected) {
        throw sdk::SdkError(sdk::kEFail);
    }
    try {
        cookie_ = source_.Advise(this);
        return true;
    } catch (const sdk::SdkError& error) {
        base::LogRecord() << advise_failure_ << FormatHResult(error.code()) << ".";
        advise_failure_code_ = error.code();
        return false;
    }
}

void SdkEventSink::Invoke(const sdk::SdkEvent& event) {
    if (event.dispid == sdk::kDataEventDispid) {
        sdk::KeltoSdkDataObject data;
        if (event.argument.QueryDataObject(data) == sdk::kSOk) {
            OnDataEvent(data);
        }
    } else if (event.dispid == sdk::kApplicationStopDispid) {
        OnApplicationStopEvent(event.code);
    }
}

std::unique_ptr<MessageEventSink> MessageEventSink::Create(const sdk::KeltoSdkApiObject& source,
                                                           Listener* listener) {
    return std::unique_ptr<MessageEventSink>(new MessageEventSink(source, listener));
}

MessageEventSink::MessageEventSink(const sdk::KeltoSdkApiObject& source, Listener* listener)
    : SdkEventSink(source, "Advise api object event failed. Error: "), listener_(listener) {}

void MessageEventSink::OnDataEvent(const sdk::KeltoSdkDataObject& data) {
    listener_->OnMessage(data);
}

void MessageEventSink::OnApplicationStopEvent(std::int32_t code) {
    listener_->OnApplicationStop(code);
}

std::unique_ptr<StatusEventSink> StatusEventSink::Create(const sdk::KeltoSdkStateObject& source,
                                                         Listener* listener) {
    return std::unique_ptr<StatusEventSink>(new StatusEventSink(source, listener));
}

StatusEventSink::StatusEventSink(const sdk::KeltoSdkStateObject& source, Listener* listener)
    : SdkEventSink(source, "Advise state object event failed. Error: "), listener_(listener) {}

void StatusEventSink::OnDataEvent(const sdk::KeltoSdkDataObject& data) {
    listener_->OnStatusChange(data);
}

void StatusEventSink::OnApplicationStopEvent(std::int32_t code) {
    listener_->OnApplicationStop(code);
}

}  // namespace taliq::logic
