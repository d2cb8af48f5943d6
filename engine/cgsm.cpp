/*
 * Converts PCM blocks to GSM frames and back through libgsm, copying through typed member buffers
 * so that callers can pass plain byte pointers. The codec state carries over between calls, so
 * blocks must come in stream order.
 */
#include "cgsm.h"

#include <cstring>

CGSMCodec::CGSMCodec()
{
    gsmState = gsm_create();
    isCreated = gsmState != nullptr;
    std::memset(frameBuffer, 0, sizeof frameBuffer);
    std::memset(sampleBuffer, 0, sizeof sampleBuffer);
}

CGSMCodec::~CGSMCodec()
{
    if (gsmState)
        gsm_destroy(gsmState);
}

void CGSMCodec::EncodeDataBlock(const unsigned char* pcm, unsigned char* frame)
{
    // Without a state, frame is left as it was.
    if (!isCreated)
        return;
    std::memcpy(sampleBuffer, pcm, BLOCK_BYTES);
    gsm_encode(gsmState, sampleBuffer, frameBuffer);
    std::memcpy(frame, frameBuffer, FRAME_BYTES);
}

bool CGSMCodec::DecodeDataBlock(unsigned char* pcm, const unsigned char* frame)
{
    if (!isCreated)
        return false;
    std::memcpy(frameBuffer, frame, FRAME_BYTES);
    if (gsm_decode(gsmState, frameBuffer, sampleBuffer) < 0)
        return false;
    std::memcpy(pcm, sampleBuffer, BLOCK_BYTES);
    return true;
}
