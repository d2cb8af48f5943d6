#ifndef CGSM_H
#define CGSM_H

extern "C" {
#include <gsm.h>
}

// Owner of one libgsm 06.10 state: 320 bytes of PCM (160 samples) <-> one
// 33-byte frame. One object serves one continuous stream in one direction.
class CGSMCodec {
public:
    static const unsigned BLOCK_BYTES = 320;
    static const unsigned FRAME_BYTES = 33;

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
    gsm_signal sampleBuffer[160];
    bool isCreated;
};

#endif
