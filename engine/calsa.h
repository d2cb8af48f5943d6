#ifndef CALSA_H
#define CALSA_H

#include <alsa/asoundlib.h>
#include <cerrno>
#include <string>

#include "cexception.h"
#include "comm_defaults.h"

// One ALSA PCM device in one direction. Every failure is a CException: code 0
// for misuse of the object, otherwise the negative ALSA error number.
class CAlsa {
public:
    // Period asked for at open unless told otherwise, in frames; the buffer
    // asked for is four periods.
    static const snd_pcm_uframes_t REQUESTED_PERIOD_FRAMES = comm::PERIOD_FRAMES;
    static const unsigned REQUESTED_PERIODS = comm::BUFFER_PERIODS;
    static const long CLOSED_DELAY = -88888888;
    // The code of the CException a transfer throws when the wake descriptor
    // ends its wait for the device.
    static const int32_t WOKEN = -EINTR;

    CAlsa();
    // Closes the device; a failing close reaches the code that deletes the object.
    virtual ~CAlsa() noexcept(false);
    CAlsa(const CAlsa&) = delete;
    CAlsa& operator=(const CAlsa&) = delete;

    void Init();
    // The geometry the next Open asks for: periodFrames per period, periods
    // per buffer (a latency profile's). Kept across Close and Init.
    void SetRequestedGeometry(snd_pcm_uframes_t periodFrames, unsigned periods);
    // A descriptor (an eventfd, a pipe's read end; -1 for none) that ends
    // every wait of a transfer once it is readable: the transfer then throws
    // WOKEN, and a transfer never blocks anywhere else. The owner keeps it
    // open while the device is used; kept across Close and Init.
    void SetWakeFd(int fd) { wakeFd = fd; }
    void Open(snd_pcm_stream_t stream, unsigned channels, unsigned rate,
              snd_pcm_format_t format, const char* device);
    void SetHwParameters(unsigned channels, unsigned rate, snd_pcm_format_t format);
    void SetSwParameters();
    void Close();

    std::string GetSampleFormat() const;
    long GetAlsaDelay() const;
    // The device's delay in frames (snd_pcm_delay: for playback the frames
    // written and not yet played, for capture those captured and not yet
    // read); negative when the device cannot tell. Unlike GetAlsaDelay it
    // recovers nothing: the transfers do that.
    long DelayFrames() const;

    // One transfer call each; frames moved (maybe fewer than asked).
    long Capture(unsigned char* buffer, unsigned frames);
    long Play(unsigned char* buffer, unsigned frames);
    // Whole blocks: every whole frame of bytes is moved, short transfers continued.
    void CaptureData(unsigned char* buffer, unsigned bytes);
    void PlayData(unsigned char* buffer, unsigned bytes);

    snd_pcm_t* pcm;
    snd_pcm_hw_params_t* hwParams;
    snd_pcm_sw_params_t* swParams;
    snd_pcm_uframes_t periodSize;
    unsigned periodTime;
    unsigned bufferTime;
    snd_pcm_uframes_t bufferSize;
    unsigned char frameBytes;
    bool isOpen;
    snd_pcm_stream_t stream;
    snd_pcm_format_t format;
    unsigned channels;
    unsigned rate;
    snd_pcm_uframes_t startThreshold;
    std::string deviceName;

private:
    snd_pcm_uframes_t requestedPeriodFrames = REQUESTED_PERIOD_FRAMES;
    unsigned requestedPeriods = REQUESTED_PERIODS;
    int wakeFd = -1;
    unsigned waitForDevice(unsigned frames);
    // Sleeps ms on the wake descriptor (throws WOKEN when it fires).
    void sleepWakeable(int ms);
    [[noreturn]] void woken() const;
};

#endif
