// CGSMCodec whose libgsm state could not be created. This binary is linked
// with -Wl,--wrap=gsm_create, so every gsm_create call lands in the wrapper
// below, which fails on request as an out-of-memory gsm_create would.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cgsm.h"
#include "cgsm_test_signal.h"

namespace {
bool failCreate = false;
int createCalls = 0;
} // namespace

extern "C" {
gsm __real_gsm_create(void);
gsm __wrap_gsm_create(void)
{
    ++createCalls;
    return failCreate ? nullptr : __real_gsm_create();
}
}

namespace {

const unsigned char UNTOUCHED = 0xA5;

class CGSMCodecNoState : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A real frame and block to offer the failed object.
        CGSMCodec good;
        ASSERT_TRUE(good.isCreated);
        pcm = codecTestSignal(1);
        good.EncodeDataBlock(pcm.data(), frame);
        ASSERT_EQ(0xD, frame[0] >> 4);
        failCreate = true;
        createCalls = 0;
    }
    void TearDown() override { failCreate = false; }

    std::vector<unsigned char> pcm;
    unsigned char frame[CGSMCodec::FRAME_BYTES];
};

TEST_F(CGSMCodecNoState, ReportsNotCreatedAndLeavesEveryOutputUntouched)
{
    CGSMCodec codec;
    ASSERT_EQ(1, createCalls) << "the seam did not reach the wrapper's gsm_create";
    EXPECT_FALSE(codec.isCreated);

    std::vector<unsigned char> outFrame(CGSMCodec::FRAME_BYTES, UNTOUCHED);
    std::vector<unsigned char> outPcm(CGSMCodec::BLOCK_BYTES, UNTOUCHED);
    for (int i = 0; i < 3; ++i) {
        codec.EncodeDataBlock(pcm.data(), outFrame.data());
        EXPECT_FALSE(codec.DecodeDataBlock(outPcm.data(), frame));
    }
    EXPECT_EQ(std::vector<unsigned char>(CGSMCodec::FRAME_BYTES, UNTOUCHED), outFrame);
    EXPECT_EQ(std::vector<unsigned char>(CGSMCodec::BLOCK_BYTES, UNTOUCHED), outPcm);
    // Destroying the object without a state must be harmless too (end of scope).
}

} // namespace
