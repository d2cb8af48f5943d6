// What the owner reads of a running call, on the caller's thread (or any
// other): the peer's address, the byte counters under mutexCounters, and the
// device reports, made by Start and kept under alsaInfoMutex, which never
// waits for a Start, Stop or restart and never touches a device.
#include "ccommunicator.h"

#include "calsa.h"

const char* CCommunicator::GetIpAddr() const
{
    // Only the owner's Start writes the address (a restart keeps it), so
    // the text stays whole while a restart or a retry runs.
    CCommunicatorStatus s = status.load();
    if (s == STATUS_READY || s == STATUS_ESTABLISHED || (s == STATUS_INIT && retrying.load()))
        return ipAddr;
    return nullptr;
}

uint64_t CCommunicator::readCounter(const uint64_t& counter) const
{
    CLock lock(mutexCounters);
    return counter;
}

uint64_t CCommunicator::GetRecvBytes() const { return readCounter(recvBytes); }
uint64_t CCommunicator::GetSendBytes() const { return readCounter(sendBytes); }
uint64_t CCommunicator::GetTotalRecvBytes() const { return readCounter(totalRecvBytes); }
uint64_t CCommunicator::GetTotalSendBytes() const { return readCounter(totalSendBytes); }

SAlsaInfo CCommunicator::describe(const CAlsa& alsa)
{
    SAlsaInfo info;
    info.deviceName = alsa.deviceName;
    info.streamName = snd_pcm_stream_name(alsa.stream);
    info.sampleFormat = alsa.GetSampleFormat();
    info.channels = alsa.channels;
    info.rate = alsa.rate;
    info.frameBytes = alsa.frameBytes;
    info.periodFrames = alsa.periodSize;
    info.periodBytes = alsa.frameBytes * alsa.periodSize;
    info.periodTimeUs = alsa.periodTime;
    info.bufferFrames = alsa.bufferSize;
    info.bufferBytes = alsa.frameBytes * alsa.bufferSize;
    info.bufferTimeUs = alsa.bufferTime;
    info.thresholdFrames = alsa.startThreshold;
    return info;
}

void CCommunicator::publishAlsaInfo(const CAlsa* capture, const SAlsaInfo& captureReport, const CAlsa* playback,
                                    const SAlsaInfo& playbackReport)
{
    // The status changes under the same lock, so a reader that sees READY
    // (or reads a device pointer of this call) also finds the reports.
    CLock lock(alsaInfoMutex);
    reportedCapture = capture;
    reportedPlayback = playback;
    captureInfo = captureReport;
    playbackInfo = playbackReport;
    status = STATUS_READY;
}

void CCommunicator::clearAlsaInfo()
{
    CLock lock(alsaInfoMutex);
    reportedCapture = nullptr;
    reportedPlayback = nullptr;
    captureInfo = SAlsaInfo();
    playbackInfo = SAlsaInfo();
}

SAlsaInfo CCommunicator::GetAlsaInfo(const std::atomic<CAlsa*>& device) const
{
    CLock lock(alsaInfoMutex);
    if (&device == &alsaCapture)
        return captureInfo;
    if (&device == &alsaPlayback)
        return playbackInfo;
    return SAlsaInfo();
}

SAlsaInfo CCommunicator::GetAlsaInfo(CAlsa* alsa) const
{
    // The pointer is compared, never read: a freed device's address may
    // already belong to a device of the running call.
    CLock lock(alsaInfoMutex);
    if (alsa && alsa == reportedCapture)
        return captureInfo;
    if (alsa && alsa == reportedPlayback)
        return playbackInfo;
    return SAlsaInfo();
}

