// The echo control's place in a call (cechocontrol.h): set up by Start when
// asked for, fed by the playback thread with what it played and used by the
// capture thread on every block before it is encoded.
#include "ccommunicator.h"

#include "calsa.h"
#include "cechocontrol.h"
#include "deadline.h"

static_assert(echo::BLOCK_SAMPLES * 2 == comm::BLOCK_BYTES, "the echo control takes the capture thread's blocks");

void CCommunicator::startEchoControl()
{
    // Every call starts with a canceller that has learnt nothing.
    echoControl.reset(new CEchoControl(captureOwner->rate));
    if (echoControl->IsCreated()) {
        log(CEchoControl::Describe().c_str());
    } else {
        echoControl.reset();
        log("--echo control could not be set up; the call goes on without it");
    }
}

void CCommunicator::cancelEcho(unsigned char* block, unsigned bytes)
{
    if (echoControl)
        echoControl->Captured(block, bytes, captureOwner->DelayFrames(), MonotonicNs());
}

void CCommunicator::notePlayed(const unsigned char* pcm, unsigned bytes)
{
    if (echoControl)
        echoControl->Played(pcm, bytes / playbackOwner->frameBytes, playbackOwner->DelayFrames(), MonotonicNs());
}
