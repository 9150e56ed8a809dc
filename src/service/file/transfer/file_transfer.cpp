#include "service/file/transfer/file_transfer.h"

namespace taliq::logic {

void TransferCompletion::Complete(const std::shared_ptr<Result>& result) {
    if (done_) {
        return;
    }
    done_ = true;
    // Let go of the callback before calling it: it may hold the transfer.
    FileTransferCallback callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) {
        callback(result);
    }
}

}  // namespace taliq::logic
