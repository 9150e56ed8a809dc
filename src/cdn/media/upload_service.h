#pragma once

// The library's one upload queue: checks each accepted upload, makes its
// context and queues it; its tick (timer slot 0, on the timer thread) disposes
// of finished contexts, drives progress and admits at most one queued context
// per tick, at most two running, at most one of low priority.

#include <cstdint>

#include "cdn/media/media_context.h"
#include "cdn/media/upload_context.h"
#include "cdn/net/native_thread.h"

class CUploadMediaService : public ITimerEntry {
public:
    static constexpr int64_t kBusyInterval = 20;
    static constexpr int64_t kIdleInterval = 100;

    // Made by the library's initialisation; kept until the process ends.
    static CUploadMediaService* instance();
    static CUploadMediaService* existing();

    // 0, -1, -20003 or -21005; the caller's thread.
    int startupUploadMedia(const pbc::cdn::CDNUploadPara& para, pbc::cdn::CdnCallback* callback);
    void onTimer(int32_t userValue) override;
    // Stops every context; none calls back afterwards.
    void stopAllContexts();
    CMediaContextMgrBase& contexts() { return mContextMgr; }

private:
    CUploadMediaService();
    CMediaContextMgrBase mContextMgr;
};
