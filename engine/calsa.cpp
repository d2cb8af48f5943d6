// CAlsa: one ALSA PCM device in one direction: set-up, transfers, recovery.
#include "calsa.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace {

// Text of a failing ALSA call: the function name with "(): " and ALSA's text.
std::string AlsaText(const char* prefix, int err)
{
    std::string text(prefix);
    text += snd_strerror(err);
    return text;
}

// Throws (err, prefix + snd_strerror(err)) when err is negative.
void Check(int err, const char* prefix)
{
    if (err < 0)
        throw CException(err, AlsaText(prefix, err));
}

}  // namespace

// Definitions of the class constants, for code that binds them by reference.
const snd_pcm_uframes_t CAlsa::REQUESTED_PERIOD_FRAMES;
const unsigned CAlsa::REQUESTED_PERIODS;
const long CAlsa::CLOSED_DELAY;
const int32_t CAlsa::WOKEN;

CAlsa::CAlsa()
{
    Init();
}

CAlsa::~CAlsa() noexcept(false)
{
    Close();
}

void CAlsa::Init()
{
    pcm = nullptr;
    hwParams = nullptr;
    swParams = nullptr;
    periodSize = 0;
    periodTime = 0;
    bufferTime = 0;
    bufferSize = 0;
    frameBytes = 0;
    isOpen = false;
    stream = SND_PCM_STREAM_PLAYBACK;
    format = SND_PCM_FORMAT_UNKNOWN;
    channels = 0;
    rate = 0;
    startThreshold = 0;
    deviceName.clear();
}

void CAlsa::SetRequestedGeometry(snd_pcm_uframes_t periodFrames, unsigned periods)
{
    requestedPeriodFrames = periodFrames;
    requestedPeriods = periods;
}

void CAlsa::Open(snd_pcm_stream_t aStream, unsigned aChannels, unsigned aRate,
                 snd_pcm_format_t aFormat, const char* device)
{
    if (isOpen)
        throw CException(0, "Device is already open.");
    Init();
    Check(snd_pcm_open(&pcm, device, aStream, 0), "snd_pcm_open(): ");
    stream = aStream;
    try {
        SetHwParameters(aChannels, aRate, aFormat);
        SetSwParameters();
        deviceName = device;
    } catch (const CException&) {
        // The object counts as closed; the opened handle is not leaked.
        snd_pcm_close(pcm);
        Init();
        throw;
    } catch (...) {
        // Only std::bad_alloc can get here (the device name's copy).
        snd_pcm_close(pcm);
        Init();
        throw CException(-ENOMEM, AlsaText("snd_pcm_open(): ", -ENOMEM));
    }
    isOpen = true;
}

void CAlsa::SetHwParameters(unsigned aChannels, unsigned aRate, snd_pcm_format_t aFormat)
{
    // The allocation can fail; a null container would crash the calls
    // below, so running out of memory is reported instead.
    Check(snd_pcm_hw_params_malloc(&hwParams), "snd_pcm_hw_params_malloc(): ");
    try {
        Check(snd_pcm_hw_params_any(pcm, hwParams), "snd_pcm_hw_params_any(): ");
        Check(snd_pcm_hw_params_set_access(pcm, hwParams, SND_PCM_ACCESS_RW_INTERLEAVED),
              "snd_pcm_hw_params_set_access(): ");
        Check(snd_pcm_hw_params_set_format(pcm, hwParams, aFormat),
              "snd_pcm_hw_params_set_format(): ");
        format = aFormat;
        frameBytes = static_cast<unsigned char>(aChannels * (snd_pcm_format_width(aFormat) / 8));
        Check(snd_pcm_hw_params_set_channels(pcm, hwParams, aChannels),
              "snd_pcm_hw_params_set_channels(): ");
        channels = aChannels;
        unsigned r = aRate;
        Check(snd_pcm_hw_params_set_rate_near(pcm, hwParams, &r, nullptr),
              "snd_pcm_hw_params_set_rate_near(): ");
        rate = r;

        snd_pcm_uframes_t p = requestedPeriodFrames;
        snd_pcm_hw_params_set_period_size_near(pcm, hwParams, &p, nullptr);
        periodSize = p;
        snd_pcm_uframes_t b = requestedPeriods * p;
        snd_pcm_hw_params_set_buffer_size_near(pcm, hwParams, &b);
        bufferSize = b;

        Check(snd_pcm_hw_params(pcm, hwParams), "snd_pcm_hw_params(): ");

        snd_pcm_hw_params_get_period_time(hwParams, &periodTime, nullptr);
        snd_pcm_hw_params_get_buffer_time(hwParams, &bufferTime, nullptr);
        snd_pcm_hw_params_get_period_size(hwParams, &periodSize, nullptr);
        snd_pcm_hw_params_get_buffer_size(hwParams, &bufferSize);
    } catch (...) {
        snd_pcm_hw_params_free(hwParams);
        hwParams = nullptr;
        throw;
    }
    snd_pcm_hw_params_free(hwParams);
    hwParams = nullptr;
}

void CAlsa::SetSwParameters()
{
    Check(snd_pcm_sw_params_malloc(&swParams), "snd_pcm_sw_params_malloc(): ");
    try {
        Check(snd_pcm_sw_params_current(pcm, swParams), "snd_pcm_sw_params_current(): ");
        Check(snd_pcm_sw_params_set_start_threshold(pcm, swParams, bufferSize - periodSize),
              "snd_pcm_sw_params_set_start_threshold(): ");
        snd_pcm_sw_params_get_start_threshold(swParams, &startThreshold);
        Check(snd_pcm_sw_params_set_avail_min(pcm, swParams, periodSize / 8),
              "snd_pcm_sw_params_set_avail_min(): ");
        Check(snd_pcm_sw_params_set_silence_threshold(pcm, swParams, periodSize / 2),
              "snd_pcm_sw_params_set_silence_threshold(): ");
        Check(snd_pcm_sw_params_set_silence_size(pcm, swParams, periodSize / 2),
              "snd_pcm_sw_params_set_silence_size(): ");
        Check(snd_pcm_sw_params(pcm, swParams), "snd_pcm_sw_params(): ");
    } catch (...) {
        snd_pcm_sw_params_free(swParams);
        swParams = nullptr;
        throw;
    }
    snd_pcm_sw_params_free(swParams);
    swParams = nullptr;
}

void CAlsa::Close()
{
    if (!isOpen)
        return;
    snd_pcm_drop(pcm);
    Check(snd_pcm_close(pcm), "snd_pcm_close(): ");
    Init();
}

std::string CAlsa::GetSampleFormat() const
{
    std::string text;
    if (!isOpen)
        return text;
    const char* name = snd_pcm_format_name(format);
    const char* description = snd_pcm_format_description(format);
    text = name ? name : "";
    text += " (";
    text += description ? description : "";
    text += ")";
    return text;
}

long CAlsa::DelayFrames() const
{
    snd_pcm_sframes_t d = 0;
    if (!isOpen || snd_pcm_delay(pcm, &d) < 0)
        return -1;
    return d;
}

long CAlsa::GetAlsaDelay() const
{
    if (!isOpen)
        return CLOSED_DELAY;
    snd_pcm_sframes_t r = snd_pcm_avail_update(pcm);
    if (r < 0) {
        snd_pcm_prepare(pcm);
        return r;
    }
    snd_pcm_sframes_t d = 0;
    r = snd_pcm_delay(pcm, &d);
    if (r < 0) {
        snd_pcm_prepare(pcm);
        return r;
    }
    return d;
}

namespace {

// Recovery of a failed transfer: text by error, resume for a
// suspend, prepare always; then the exception. Runs only on an error.
[[noreturn]] void Recover(snd_pcm_t* pcm, long n, const char* call, const char* xrunText)
{
    std::string text(call);
    bool resume = false;
    if (n == -EPIPE) {
        text += xrunText;
    } else if (n == -EBADFD) {
        text += "PCM is not in the right state";
    } else if (n == -ESTRPIPE) {
        text += "a suspend event occurred";
        resume = true;
    } else {
        text += snd_strerror(static_cast<int>(n));
    }
    if (resume && snd_pcm_resume(pcm) != 0)
        text += ", snd_pcm_resume() failed";
    if (snd_pcm_prepare(pcm) != 0)
        text += ", snd_pcm_prepare() failed";
    throw CException(static_cast<int32_t>(n), text);
}

}  // namespace

long CAlsa::Capture(unsigned char* buffer, unsigned frames)
{
    // A prepared capture stream is started here. The engine reads 160 frames
    // against a start threshold of 510, and a driver starts a capture stream
    // only for a read of at least the threshold: without this the first read
    // (and every read after a recovery) would wait for a start that never
    // comes. A failed start shows in the read's own result.
    if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED)
        snd_pcm_start(pcm);
    snd_pcm_sframes_t n = snd_pcm_readi(pcm, buffer, waitForDevice(frames));
    if (n >= 0)
        return n;
    Recover(pcm, n, "snd_pcm_readi(): ", "overrun occurred");
}

// A transfer never blocks inside alsa-lib: it first waits here, in poll on
// the device's descriptors and the wake descriptor, until the device can
// take (or give) the frames at once, so that a device that stands still (a
// stalled clock, a pulled USB microphone) holds the thread only until the
// owner wakes it. It waits for one period's frames or room (or all of the
// frames if fewer), and the transfer then moves what is there (CaptureData
// and PlayData move the rest next).
//
// On a kernel driver the descriptor wakes at the period interrupt that
// makes the room. PulseAudio's plugin reports POLLOUT as soon as the server
// can take a period, but the pointer it gives alsa-lib stops one frame
// short of its buffer, so alsa-lib counts 169 free frames where the server
// takes 170: a poll that trusted the descriptor alone would return at once,
// again and again, and spin a core until the server asks for more. So when
// the descriptors wake the thread with too little, it sleeps (on the wake
// descriptor) while the missing frames play or arrive. Returns how many of
// `frames` to transfer now.
unsigned CAlsa::waitForDevice(unsigned frames)
{
    const unsigned MAX_DESCRIPTORS = 8;
    const bool capture = stream == SND_PCM_STREAM_CAPTURE;
    const snd_pcm_uframes_t need = std::min<snd_pcm_uframes_t>(frames, periodSize);
    const int count = snd_pcm_poll_descriptors_count(pcm);
    if (need == 0 || rate == 0 || count <= 0 || static_cast<unsigned>(count) > MAX_DESCRIPTORS)
        return frames;
    const auto now = [&](snd_pcm_sframes_t avail) { return std::min<unsigned>(frames, static_cast<unsigned>(avail)); };
    pollfd fds[MAX_DESCRIPTORS + 1];
    const nfds_t all = static_cast<nfds_t>(count) + (wakeFd >= 0 ? 1 : 0);
    for (;;) {
        // Only a running stream waits; errors and every other state are the
        // transfer's to report or to start.
        if (snd_pcm_state(pcm) != SND_PCM_STATE_RUNNING)
            return frames;
        snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
        if (avail < 0)
            return frames;
        if (static_cast<snd_pcm_uframes_t>(avail) >= need)
            return now(avail);
        if (snd_pcm_poll_descriptors(pcm, fds, static_cast<unsigned>(count)) != count)
            return frames;
        if (wakeFd >= 0)
            fds[count] = pollfd{wakeFd, POLLIN, 0};
        int r = poll(fds, all, comm::DEVICE_POLL_MAX_MS);
        if (r < 0 && errno != EINTR)
            return frames;
        if (wakeFd >= 0 && r > 0 && (fds[count].revents & POLLIN))
            woken();
        if (r <= 0)
            continue;
        unsigned short revents = 0;
        if (snd_pcm_poll_descriptors_revents(pcm, fds, static_cast<unsigned>(count), &revents) < 0 ||
            (revents & (POLLERR | POLLNVAL)))
            return frames;
        avail = snd_pcm_avail(pcm);
        if (avail < 0)
            return frames;
        if (static_cast<snd_pcm_uframes_t>(avail) >= need)
            return now(avail);
        if ((revents & (capture ? POLLIN : POLLOUT)) && avail > 0)
            return static_cast<unsigned>(avail);
        // Woken with too little: sleep while the missing frames pass.
        const long long ms = static_cast<long long>(need - static_cast<snd_pcm_uframes_t>(avail)) * 1000 / rate + 1;
        sleepWakeable(static_cast<int>(std::min<long long>(ms, comm::DEVICE_POLL_MAX_MS)));
    }
}

void CAlsa::sleepWakeable(int ms)
{
    if (wakeFd < 0) {
        timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
        nanosleep(&ts, nullptr);
        return;
    }
    pollfd wake{wakeFd, POLLIN, 0};
    if (poll(&wake, 1, ms) > 0 && (wake.revents & POLLIN))
        woken();
}

void CAlsa::woken() const
{
    throw CException(WOKEN, stream == SND_PCM_STREAM_CAPTURE ? "snd_pcm_readi(): woken to stop" : "snd_pcm_writei(): woken to stop");
}

long CAlsa::Play(unsigned char* buffer, unsigned frames)
{
    snd_pcm_sframes_t n = snd_pcm_writei(pcm, buffer, waitForDevice(frames));
    if (n >= 0)
        return n;
    Recover(pcm, n, "snd_pcm_writei(): ", "underrun occurred");
}

void CAlsa::CaptureData(unsigned char* buffer, unsigned bytes)
{
    if (!isOpen || stream != SND_PCM_STREAM_CAPTURE)
        throw CException(0, "Device must be open for capture(mode=SND_PCM_STREAM_CAPTURE).");
    const unsigned frames = bytes / frameBytes;
    unsigned done = 0;
    while (done != frames)
        done += static_cast<unsigned>(Capture(buffer + done * frameBytes, frames - done));
}

void CAlsa::PlayData(unsigned char* buffer, unsigned bytes)
{
    if (!isOpen || stream != SND_PCM_STREAM_PLAYBACK)
        throw CException(0, "Device must be open for playback(mode=SND_PCM_STREAM_PLAYBACK).");
    const unsigned frames = bytes / frameBytes;
    unsigned done = 0;
    while (done != frames)
        done += static_cast<unsigned>(Play(buffer + done * frameBytes, frames - done));
}
