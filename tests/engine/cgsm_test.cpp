// The GSM codec wrapper against libgsm itself: the same stream through
// CGSMCodec and through direct gsm_encode / gsm_decode calls must give the
// same bytes, block after block.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "cgsm.h"
#include "cgsm_test_signal.h"

namespace {

// Fill value for output buffers; a byte that still holds it afterwards counts as not written.
const unsigned char UNTOUCHED = 0xA5;

// One libgsm state used directly, for the reference stream.
class DirectGsm {
public:
    // gsm_create returns null when it cannot allocate, so a test checks state before the first
    // encode or decode.
    DirectGsm() : state(gsm_create()) {}
    ~DirectGsm() { gsm_destroy(state); }
    // The object owns its state; a copy would make two destructors destroy the same one.
    DirectGsm(const DirectGsm&) = delete;
    DirectGsm& operator=(const DirectGsm&) = delete;

    std::vector<unsigned char> encode(const unsigned char* pcm)
    {
        gsm_signal samples[160];
        // Copying puts the bytes into properly aligned samples, in host byte order, and leaves the
        // caller's const input alone, since gsm_encode takes a non-const pointer.
        std::memcpy(samples, pcm, sizeof samples);
        gsm_frame frame;
        gsm_encode(state, samples, frame);
        return std::vector<unsigned char>(frame, frame + sizeof frame);
    }

    std::vector<unsigned char> decode(const unsigned char* frame)
    {
        gsm_frame copy;
        std::memcpy(copy, frame, sizeof copy);
        gsm_signal samples[160];
        // An ASSERT would not compile in a function that returns a value, so a refused frame is
        // reported here and the samples are still returned.
        EXPECT_EQ(0, gsm_decode(state, copy, samples));
        const unsigned char* b = reinterpret_cast<const unsigned char*>(samples);
        return std::vector<unsigned char>(b, b + sizeof samples);
    }

    // Carries the codec's history from one block to the next, so each direction of a stream needs
    // its own object and must see the blocks in order.
    gsm state;
};

TEST(CGSMCodec, EncodeAndDecodeAreBitExactWithLibgsmOverAStream)
{
    const unsigned BLOCKS = 400; // 8 s
    const std::vector<unsigned char> pcm = codecTestSignal(BLOCKS);

    CGSMCodec encoder, decoder;
    ASSERT_TRUE(encoder.isCreated);
    ASSERT_TRUE(decoder.isCreated);
    DirectGsm refEncoder, refDecoder;
    ASSERT_NE(nullptr, refEncoder.state);
    ASSERT_NE(nullptr, refDecoder.state);

    // One byte more than a frame: the extra one keeps its fill value unless the encoder writes too
    // far. The block buffer below works the same way.
    std::vector<unsigned char> frame(CGSMCodec::FRAME_BYTES + 1, UNTOUCHED);
    std::vector<unsigned char> out(CGSMCodec::BLOCK_BYTES + 1, UNTOUCHED);
    double signalEnergy = 0, errorEnergy = 0;
    for (unsigned b = 0; b < BLOCKS; ++b) {
        SCOPED_TRACE(::testing::Message() << "block " << b);
        const unsigned char* in = &pcm[b * CGSMCodec::BLOCK_BYTES];

        encoder.EncodeDataBlock(in, frame.data());
        const std::vector<unsigned char> refFrame = refEncoder.encode(in);
        ASSERT_EQ(0, std::memcmp(refFrame.data(), frame.data(), CGSMCodec::FRAME_BYTES));
        ASSERT_EQ(UNTOUCHED, frame[CGSMCodec::FRAME_BYTES]) << "wrote past the frame";
        ASSERT_EQ(0xD, frame[0] >> 4);

        ASSERT_TRUE(decoder.DecodeDataBlock(out.data(), frame.data()));
        // The reference frame was just shown to equal the wrapper's, so a difference in the
        // samples can only come from decoding.
        const std::vector<unsigned char> refPcm = refDecoder.decode(refFrame.data());
        ASSERT_EQ(0, std::memcmp(refPcm.data(), out.data(), CGSMCodec::BLOCK_BYTES));
        ASSERT_EQ(UNTOUCHED, out[CGSMCodec::BLOCK_BYTES]) << "wrote past the block";

        // Skip the codec's start-up; after it the decoded speech must follow
        // the input (a wrong byte order or a reset state would not).
        if (b >= 10) {
            int16_t x[160], y[160];
            std::memcpy(x, in, sizeof x);
            std::memcpy(y, out.data(), sizeof y);
            for (int i = 0; i < 160; ++i) {
                signalEnergy += double(x[i]) * x[i];
                // The difference of two samples can reach 65535, whose square overflows a 32-bit
                // int, so one factor is made double before multiplying.
                errorEnergy += double(x[i] - y[i]) * (x[i] - y[i]);
            }
        }
    }
    const double snrDb = 10 * std::log10(signalEnergy / errorEnergy);
    // 3 dB means the input has about twice the energy of the error (10 * log10(2) = 3.01), a loose
    // bound because the codec is lossy.
    EXPECT_GT(snrDb, 3.0) << "decoded stream does not resemble the input";
}

TEST(CGSMCodec, SilenceEncodesToAFrameWithTheGsmSignature)
{
    CGSMCodec codec;
    ASSERT_TRUE(codec.isCreated);
    const std::vector<unsigned char> zeros(CGSMCodec::BLOCK_BYTES, 0);
    unsigned char frame[CGSMCodec::FRAME_BYTES];
    std::memset(frame, 0, sizeof frame);
    codec.EncodeDataBlock(zeros.data(), frame);
    EXPECT_EQ(0xD, frame[0] >> 4);

    // A fresh pair round-trips one block to 320 bytes of (near) silence.
    CGSMCodec decoder;
    std::vector<unsigned char> out(CGSMCodec::BLOCK_BYTES, UNTOUCHED);
    ASSERT_TRUE(decoder.DecodeDataBlock(out.data(), frame));
    int16_t samples[160];
    std::memcpy(samples, out.data(), sizeof samples);
    for (int16_t s : samples)
        EXPECT_LE(std::abs(s), 64);
}

TEST(CGSMCodec, AFrameWithoutTheSignatureIsRefusedAndLeavesTheOutputAlone)
{
    CGSMCodec encoder, decoder;
    const std::vector<unsigned char> pcm = codecTestSignal(1);
    unsigned char valid[CGSMCodec::FRAME_BYTES];
    encoder.EncodeDataBlock(pcm.data(), valid);

    struct Case {
        unsigned char first;
        bool accepted;
    };
    // Only the upper four bits decide: 0x0D has the D in the wrong half, 0xC0 and 0xE0 are its
    // neighbours, and 0xD0 and 0xDF show that the lower half is free.
    const Case cases[] = {{0x00, false}, {0x0D, false}, {0xC0, false}, {0xE0, false},
                          {0xFF, false}, {0xD0, true},  {0xDF, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "first byte 0x" << std::hex << int(c.first));
        unsigned char frame[CGSMCodec::FRAME_BYTES];
        std::memcpy(frame, valid, sizeof frame);
        frame[0] = c.first;
        // Refilled for every case, so that output from an earlier one cannot be mistaken for a
        // write by this one.
        std::vector<unsigned char> out(CGSMCodec::BLOCK_BYTES, UNTOUCHED);
        EXPECT_EQ(c.accepted, decoder.DecodeDataBlock(out.data(), frame));
        if (!c.accepted) {
            EXPECT_EQ(std::vector<unsigned char>(CGSMCodec::BLOCK_BYTES, UNTOUCHED), out);
        }
    }
}

} // namespace
