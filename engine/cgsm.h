#ifndef CGSM_H
#define CGSM_H

extern "C" {
#include <gsm.h>
}

#include "comm_defaults.h"

// Owner of one libgsm 06.10 state: 320 bytes of PCM (160 samples) <-> one
// 33-byte frame. One object serves one continuous stream in one direction.
class CGSMCodec {
public:
    static const unsigned BLOCK_BYTES = comm::BLOCK_BYTES;
    static const unsigned FRAME_BYTES = comm::PACKET_SIZE;

    CGSMCodec();
    ~CGSMCodec();
    CGSMCodec(const CGSMCodec&) = delete;
    CGSMCodec& operator=(const CGSMCodec&) = delete;

    // Source first, destination second.
    void EncodeDataBlock(const unsigned char* pcm, unsigned char* frame);
    // Destination first, source second. False when the state is missing or
    // libgsm rejects the frame; pcm is then untouched.
    bool DecodeDataBlock(unsigned char* pcm, const unsigned char* frame);

    gsm gsmState;
    gsm_frame frameBuffer;
    gsm_signal sampleBuffer[comm::BLOCK_SAMPLES];
    bool isCreated;
};

#endif
