// CAlsa paths the virtual card cannot produce, through a link-time seam:
// this binary is linked with -Wl,--wrap=<function> for the ALSA calls below,
// so CAlsa's calls reach the __wrap_ functions here. Each passes through to
// the real function (on a real virtual-card handle) unless a test scripted a
// result for it. Every call is logged, to check what was (not) called.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "thrown.h"
#include "alsa_config.h"
#include "calsa.h"
#include "process.h"

using namespace testsupport;

namespace {

// One request as CAlsa made it: the address it passed and the frames it asked for, not the frames
// that moved. Retries after a short transfer show up as further entries.
struct Transfer {
    void* buffer;
    snd_pcm_uframes_t frames;
};

// The scripts and the log in one value. An empty queue means that the wrapped call goes to the
// real function, so a test scripts just the calls it cares about.
struct Seam {
    std::vector<std::string> calls;
    std::vector<Transfer> transfers;
    std::deque<long> readi, writei;  // >= 0: frames "moved", < 0: error
    // Each entry is a return value, used once, in the order of the calls.
    std::deque<int> prepare, resume, close, swParams;
    std::deque<long> availUpdate;
    std::vector<snd_pcm_uframes_t> swValues;  // start threshold, avail_min, silence threshold, size
    // Assigning a fresh Seam clears the logs and also any scripted result that was not used up.
    void Reset() { *this = Seam(); }
    size_t Count(const std::string& name) const
    {
        size_t n = 0;
        for (const auto& c : calls)
            n += c == name;
        return n;
    }
};

// One global, because the wrap functions have ALSA's fixed signatures and no room for a context
// argument. CAlsa objects open in the same test therefore share the queues and the log, and the
// order of their calls decides who gets which result.
Seam seam;

// Takes the next scripted result off the queue. On an empty queue it returns false and leaves out
// unset, so callers may read it after true and not otherwise.
template <typename T>
bool Scripted(std::deque<T>& q, T& out)
{
    if (q.empty())
        return false;
    out = q.front();
    q.pop_front();
    return true;
}

}  // namespace

extern "C" {
// With --wrap, the linker binds __real_name to the original function, so these need a declaration
// but no definition here. The C linkage matters: a mangled C++ name would not match the symbols
// the linker rewrites.
snd_pcm_sframes_t __real_snd_pcm_readi(snd_pcm_t*, void*, snd_pcm_uframes_t);
snd_pcm_sframes_t __real_snd_pcm_writei(snd_pcm_t*, const void*, snd_pcm_uframes_t);
int __real_snd_pcm_prepare(snd_pcm_t*);
int __real_snd_pcm_resume(snd_pcm_t*);
int __real_snd_pcm_drop(snd_pcm_t*);
int __real_snd_pcm_close(snd_pcm_t*);
int __real_snd_pcm_sw_params(snd_pcm_t*, snd_pcm_sw_params_t*);
void __real_snd_pcm_hw_params_free(snd_pcm_hw_params_t*);
void __real_snd_pcm_sw_params_free(snd_pcm_sw_params_t*);
snd_pcm_sframes_t __real_snd_pcm_avail_update(snd_pcm_t*);
int __real_snd_pcm_sw_params_set_start_threshold(snd_pcm_t*, snd_pcm_sw_params_t*, snd_pcm_uframes_t);
int __real_snd_pcm_sw_params_set_avail_min(snd_pcm_t*, snd_pcm_sw_params_t*, snd_pcm_uframes_t);
int __real_snd_pcm_sw_params_set_silence_threshold(snd_pcm_t*, snd_pcm_sw_params_t*, snd_pcm_uframes_t);
int __real_snd_pcm_sw_params_set_silence_size(snd_pcm_t*, snd_pcm_sw_params_t*, snd_pcm_uframes_t);

}  // extern "C"

namespace {

// The four software-parameter setters: the value asked is recorded, then set.
using SwSetter = int (*)(snd_pcm_t*, snd_pcm_sw_params_t*, snd_pcm_uframes_t);
// The real setter still runs, so the open goes on with a valid parameter structure. Values are
// stored in call order with no name attached, so a test that compares them also fixes the order of
// the setters.
int recordSwValue(SwSetter real, snd_pcm_t* pcm, snd_pcm_sw_params_t* p, snd_pcm_uframes_t v)
{
    seam.swValues.push_back(v);
    return real(pcm, p, v);
}

}  // namespace

extern "C" {
// The four setters write to swValues and not to calls, so they do not appear in the call lists
// that tests compare.
int __wrap_snd_pcm_sw_params_set_start_threshold(snd_pcm_t* pcm, snd_pcm_sw_params_t* p, snd_pcm_uframes_t v)
{
    return recordSwValue(__real_snd_pcm_sw_params_set_start_threshold, pcm, p, v);
}
int __wrap_snd_pcm_sw_params_set_avail_min(snd_pcm_t* pcm, snd_pcm_sw_params_t* p, snd_pcm_uframes_t v)
{
    return recordSwValue(__real_snd_pcm_sw_params_set_avail_min, pcm, p, v);
}
int __wrap_snd_pcm_sw_params_set_silence_threshold(snd_pcm_t* pcm, snd_pcm_sw_params_t* p, snd_pcm_uframes_t v)
{
    return recordSwValue(__real_snd_pcm_sw_params_set_silence_threshold, pcm, p, v);
}
int __wrap_snd_pcm_sw_params_set_silence_size(snd_pcm_t* pcm, snd_pcm_sw_params_t* p, snd_pcm_uframes_t v)
{
    return recordSwValue(__real_snd_pcm_sw_params_set_silence_size, pcm, p, v);
}

// The request is logged before the script is consulted, so a failed read counts as a transfer too.
snd_pcm_sframes_t __wrap_snd_pcm_readi(snd_pcm_t* pcm, void* buffer, snd_pcm_uframes_t frames)
{
    seam.calls.push_back("readi");
    seam.transfers.push_back({buffer, frames});
    long r;
    if (!Scripted(seam.readi, r))
        return __real_snd_pcm_readi(pcm, buffer, frames);
    // Marks the frames "moved" so that tests can see where data landed. A frame is 2 bytes (mono
    // S16_LE), so a scripted 40 fills bytes 0 to 79. Zero and errors leave the buffer alone. The
    // scripted count must not exceed the frames asked for, or the fill would run past the request.
    if (r > 0)
        std::memset(buffer, 0x5A, static_cast<size_t>(r) * 2);
    return r;
}

// A scripted result leaves the real device untouched: no frame is queued on it. The const_cast
// lets reads and writes share Transfer; nothing is written through the pointer.
snd_pcm_sframes_t __wrap_snd_pcm_writei(snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t frames)
{
    seam.calls.push_back("writei");
    seam.transfers.push_back({const_cast<void*>(buffer), frames});
    long r;
    if (!Scripted(seam.writei, r))
        return __real_snd_pcm_writei(pcm, buffer, frames);
    return r;
}

// When scripted, the real handle is not prepared and stays in whatever state it had.
int __wrap_snd_pcm_prepare(snd_pcm_t* pcm)
{
    seam.calls.push_back("prepare");
    int r;
    return Scripted(seam.prepare, r) ? r : __real_snd_pcm_prepare(pcm);
}

int __wrap_snd_pcm_resume(snd_pcm_t* pcm)
{
    seam.calls.push_back("resume");
    int r;
    return Scripted(seam.resume, r) ? r : __real_snd_pcm_resume(pcm);
}

// Has no script: drop is logged and goes to the real device each time.
int __wrap_snd_pcm_drop(snd_pcm_t* pcm)
{
    seam.calls.push_back("drop");
    return __real_snd_pcm_drop(pcm);
}

// A scripted failure still closes the real handle, so nothing leaks.
int __wrap_snd_pcm_close(snd_pcm_t* pcm)
{
    seam.calls.push_back("close");
    int r;
    int real = __real_snd_pcm_close(pcm);
    return Scripted(seam.close, r) ? r : real;
}

// A scripted failure skips the real call, so the parameters are not installed on the device.
int __wrap_snd_pcm_sw_params(snd_pcm_t* pcm, snd_pcm_sw_params_t* params)
{
    seam.calls.push_back("sw_params");
    int r;
    return Scripted(seam.swParams, r) ? r : __real_snd_pcm_sw_params(pcm, params);
}

// Logged so that a test can count the frees: one per structure means neither a leak nor a double
// free.
void __wrap_snd_pcm_hw_params_free(snd_pcm_hw_params_t* p)
{
    seam.calls.push_back("hw_params_free");
    __real_snd_pcm_hw_params_free(p);
}

void __wrap_snd_pcm_sw_params_free(snd_pcm_sw_params_t* p)
{
    seam.calls.push_back("sw_params_free");
    __real_snd_pcm_sw_params_free(p);
}

snd_pcm_sframes_t __wrap_snd_pcm_avail_update(snd_pcm_t* pcm)
{
    seam.calls.push_back("avail_update");
    long r;
    return Scripted(seam.availUpdate, r) ? r : __real_snd_pcm_avail_update(pcm);
}
}

namespace {

using testsupport::Thrown;

// The transfers made, in order: where each started and how many frames it asked for.
void ExpectTransfers(const std::vector<Transfer>& expected)
{
    // The fatal check returns from this helper on a size mismatch, which keeps the loop below from
    // indexing past the shorter list.
    ASSERT_EQ(expected.size(), seam.transfers.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].buffer, seam.transfers[i].buffer) << "transfer " << i;
        EXPECT_EQ(expected[i].frames, seam.transfers[i].frames) << "transfer " << i;
    }
}

// Gives each test a card configuration in its own temporary directory and an empty seam.
class CAlsaSeamTest : public ::testing::Test {
protected:
    TempDir dir{"calsa_seam"};

    void SetUp() override
    {
        AlsaConfig cfg(dir.path());
        cfg.Device("default", {{"capture", "tone:440:8000"}});
        cfg.Use();
        // The seam outlives each test, so without this a result left over from an earlier test in
        // the same process would be handed to the next one.
        seam.Reset();
    }
    // Mono S16_LE at 8000 Hz gives 2-byte frames. The byte offsets and frame counts in the tests
    // below rest on this.
    void OpenCapture(CAlsa& a) { a.Open(SND_PCM_STREAM_CAPTURE, 1, 8000, SND_PCM_FORMAT_S16_LE, "default"); }
    void OpenPlayback(CAlsa& a) { a.Open(SND_PCM_STREAM_PLAYBACK, 1, 8000, SND_PCM_FORMAT_S16_LE, "default"); }
};

TEST_F(CAlsaSeamTest, CloseOnANeverOpenedObjectTouchesNothing)
{
    {
        // The inner scope destroys the object before the log is checked, so calls made by the
        // destructor would be caught as well.
        CAlsa a;
        a.Close();
        a.Close();
    }
    EXPECT_TRUE(seam.calls.empty());
}

// Judges what CAlsa asks for, not what the device ends up holding. The division is on whole
// numbers: 170 / 8 gives 21.
TEST_F(CAlsaSeamTest, SoftwareParametersRequested)
{
    CAlsa a;
    OpenPlayback(a);
    // start threshold 680 - 170, avail_min 170 / 8, silence threshold and size 170 / 2
    EXPECT_EQ((std::vector<snd_pcm_uframes_t>{510, 21, 85, 85}), seam.swValues);
}

TEST_F(CAlsaSeamTest, CloseDropsThenCloses)
{
    CAlsa a;
    OpenCapture(a);
    // The open logs calls of its own; clearing them leaves just those of Close.
    seam.calls.clear();
    a.Close();
    EXPECT_EQ((std::vector<std::string>{"drop", "close"}), seam.calls);
}

// After a failed close the object still describes an open device, so its fields keep their values
// and the caller can see what did not close.
TEST_F(CAlsaSeamTest, FailedCloseKeepsTheObjectOpenAndTheDestructorThrows)
{
    auto a = std::make_unique<CAlsa>();
    OpenCapture(*a);
    seam.close = {-EIO};
    CException e = Thrown([&] { a->Close(); });
    EXPECT_EQ(-EIO, e.code);
    EXPECT_EQ(std::string("snd_pcm_close(): ") + snd_strerror(-EIO), e.text);
    EXPECT_TRUE(a->isOpen);
    EXPECT_EQ("default", a->deviceName);
    EXPECT_EQ(170u, a->periodSize);
    // The seam closed the real handle anyway: forget it and open afresh.
    a->Init();
    OpenCapture(*a);
    // A failing close in the destructor reaches the code that deletes the object.
    seam.close = {-EBUSY};
    // The pointer leaves the unique_ptr because that class deletes inside noexcept functions,
    // where a throwing destructor would end the program. A plain delete lets the exception reach
    // Thrown.
    CAlsa* raw = a.release();
    e = Thrown([&] { delete raw; });
    EXPECT_EQ(-EBUSY, e.code);
    EXPECT_EQ(std::string("snd_pcm_close(): ") + snd_strerror(-EBUSY), e.text);
}

// The failure comes after the handle is open and both parameter structures are allocated, so
// everything acquired has to be given back.
TEST_F(CAlsaSeamTest, FailedSoftwareSetupFreesAndCloses)
{
    CAlsa a;
    seam.swParams = {-EINVAL};
    CException e = Thrown([&] { OpenCapture(a); });
    EXPECT_EQ(-EINVAL, e.code);
    EXPECT_EQ(std::string("snd_pcm_sw_params(): ") + snd_strerror(-EINVAL), e.text);
    EXPECT_FALSE(a.isOpen);
    EXPECT_EQ(nullptr, a.pcm);
    EXPECT_EQ(nullptr, a.swParams);
    EXPECT_EQ(nullptr, a.hwParams);
    EXPECT_EQ("", a.deviceName);
    // The counts are taken before the second open, which would add its own calls. Exactly one of
    // each shows that nothing was leaked or released twice.
    EXPECT_EQ(1u, seam.Count("hw_params_free"));
    EXPECT_EQ(1u, seam.Count("sw_params_free"));
    EXPECT_EQ(1u, seam.Count("close"));
    // The one scripted failure is used up, so this open reaches the real function and shows that
    // the object can be used again.
    OpenCapture(a);
    EXPECT_TRUE(a.isOpen);
}

// One byte is half a frame, which rounds down to 0 frames, and CAlsa then returns without calling
// ALSA at all.
TEST_F(CAlsaSeamTest, LessThanAFrameMakesNoCall)
{
    CAlsa cap, play;
    OpenCapture(cap);
    OpenPlayback(play);
    seam.calls.clear();
    unsigned char b[2] = {1, 2};
    cap.CaptureData(b, 1);
    play.PlayData(b, 1);
    cap.CaptureData(b, 0);
    EXPECT_TRUE(seam.calls.empty());
    EXPECT_EQ(1, b[0]);
}

// 321 / 2 gives 160 whole frames, which cover bytes 0 to 319. Byte 320 belongs to no whole frame
// and must keep its 0x11.
TEST_F(CAlsaSeamTest, OddBytesReadWholeFramesAndKeepTheLastByte)
{
    CAlsa a;
    OpenCapture(a);
    std::vector<unsigned char> buf(321, 0x11);
    seam.calls.clear();
    seam.readi = {160};
    a.CaptureData(buf.data(), 321);
    ASSERT_EQ(1u, seam.transfers.size());
    EXPECT_EQ(buf.data(), seam.transfers[0].buffer);
    EXPECT_EQ(160u, seam.transfers[0].frames);
    EXPECT_EQ(0x5A, buf[319]);
    EXPECT_EQ(0x11, buf[320]);
}

// Each request starts where the last one stopped and asks for the rest. Of 160 frames, 100 move,
// so 60 remain at byte 200; a result of 0 repeats that same request; 50 more leave 10 at byte 300.
TEST_F(CAlsaSeamTest, ShortTransfersContinueAtTheRightOffset)
{
    CAlsa cap, play;
    OpenCapture(cap);
    OpenPlayback(play);
    std::vector<unsigned char> buf(320);
    seam.readi = {100, 0, 50, 10};
    cap.CaptureData(buf.data(), 320);
    ExpectTransfers({{buf.data(), 160}, {buf.data() + 200, 60}, {buf.data() + 200, 60}, {buf.data() + 300, 10}});

    // Drops the capture's entries so that the list holds the playback alone. There 17 frames move
    // first, 34 bytes, leaving 153 of 170.
    seam.transfers.clear();
    std::vector<unsigned char> out(340);
    seam.writei = {17, 153};
    play.PlayData(out.data(), 340);
    ExpectTransfers({{out.data(), 170}, {out.data() + 34, 153}});
}

// The first read moves 40 frames, bytes 0 to 79, and the second fails. The count of two shows that
// the block is given up after the error instead of being read on, and byte 80 shows that nothing
// more was written.
TEST_F(CAlsaSeamTest, ExceptionEndsTheBlockAndKeepsWhatMoved)
{
    CAlsa a;
    OpenCapture(a);
    std::vector<unsigned char> buf(320, 0x11);
    seam.readi = {40, -EIO};
    seam.prepare = {0};
    CException e = Thrown([&] { a.CaptureData(buf.data(), 320); });
    EXPECT_EQ(-EIO, e.code);
    EXPECT_EQ(2u, seam.Count("readi"));
    EXPECT_EQ(0x5A, buf[79]);
    EXPECT_EQ(0x11, buf[80]);
}

// One transfer failing as scripted: what it throws, the calls it made on
// the way (the recovery tried), and, where given, the calls of the next
// transfer, which then succeeds.
struct ScriptedFault {
    const char* name;
    snd_pcm_stream_t stream;
    std::deque<long> transfer;  // readi or writei, by the stream
    // An empty queue leaves that call to the real function.
    std::deque<int> resume, prepare;
    int code;
    const char* text;
    // Compared as a whole, so an extra, missing or reordered call fails the test.
    std::vector<std::string> calls;
    std::vector<std::string> nextCalls;  // empty: the next transfer is not judged
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct. It has to stay in the namespace of ScriptedFault.
void PrintTo(const ScriptedFault& f, std::ostream* os)
{
    *os << f.name;
}

class CAlsaScriptedFault : public CAlsaSeamTest, public ::testing::WithParamInterface<ScriptedFault> {};

TEST_P(CAlsaScriptedFault, ThrowsAfterItsRecovery)
{
    const ScriptedFault& f = GetParam();
    const bool capture = f.stream == SND_PCM_STREAM_CAPTURE;
    CAlsa a;
    if (capture)
        OpenCapture(a);
    else
        OpenPlayback(a);
    // 160 frames for capture, 170 for playback, at 2 bytes each.
    std::vector<unsigned char> block(capture ? 320 : 340);
    auto transfer = [&] {
        if (capture)
            a.CaptureData(block.data(), 320);
        else
            a.PlayData(block.data(), 340);
    };
    // The log is cleared and the results are scripted after the open, so that the open can neither
    // add to the list nor use up a result.
    seam.calls.clear();
    (capture ? seam.readi : seam.writei) = f.transfer;
    seam.resume = f.resume;
    seam.prepare = f.prepare;
    CException e = Thrown(transfer);
    EXPECT_EQ(f.code, e.code);
    EXPECT_EQ(f.text, e.text);
    EXPECT_EQ(f.calls, seam.calls);
    EXPECT_TRUE(a.isOpen);
    // The transfer queue is empty by now, so this transfer runs on the real device. It can succeed
    // only if the recovery left the device ready.
    if (!f.nextCalls.empty()) {
        seam.calls.clear();
        EXPECT_NO_THROW(transfer());
        EXPECT_EQ(f.nextCalls, seam.calls);
    }
}

// The text grows with each recovery step that fails, in the order tried: a failed resume does not
// stop the prepare from being tried. The code stays that of the transfer, not of the failed
// recovery.
INSTANTIATE_TEST_SUITE_P(
    Faults, CAlsaScriptedFault,
    ::testing::Values(
        ScriptedFault{"UnderrunThenTheNextBlockWithNoCallBetween", SND_PCM_STREAM_PLAYBACK, {-EPIPE}, {}, {}, -EPIPE,
                      "snd_pcm_writei(): underrun occurred", {"writei", "prepare"}, {"writei"}},
        ScriptedFault{"OverrunWithFailedPrepare", SND_PCM_STREAM_CAPTURE, {-EPIPE}, {}, {-EIO}, -EPIPE,
                      "snd_pcm_readi(): overrun occurred, snd_pcm_prepare() failed", {"readi", "prepare"}, {}},
        ScriptedFault{"SuspendWithFailedResumeAndFailedPrepare", SND_PCM_STREAM_PLAYBACK, {-ESTRPIPE}, {-ENOSYS},
                      {-EIO}, -ESTRPIPE,
                      "snd_pcm_writei(): a suspend event occurred, snd_pcm_resume() failed, snd_pcm_prepare() failed",
                      {"writei", "resume", "prepare"}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(CAlsaSeamTest, SuspendTextsOfCapture)
{
    CAlsa a;
    OpenCapture(a);
    std::vector<unsigned char> buf(320);
    seam.readi = {-ESTRPIPE, -ESTRPIPE, -ESTRPIPE};
    // One result per transfer: success, a positive value and -EAGAIN. The last is not retried but
    // reported like other failures.
    seam.resume = {0, 1, -EAGAIN};
    seam.prepare = {0, 0, 0};
    EXPECT_EQ("snd_pcm_readi(): a suspend event occurred", Thrown([&] { a.CaptureData(buf.data(), 320); }).text);
    // anything but 0 from resume counts as a failure
    EXPECT_EQ("snd_pcm_readi(): a suspend event occurred, snd_pcm_resume() failed",
              Thrown([&] { a.CaptureData(buf.data(), 320); }).text);
    EXPECT_EQ("snd_pcm_readi(): a suspend event occurred, snd_pcm_resume() failed",
              Thrown([&] { a.CaptureData(buf.data(), 320); }).text);
}

TEST_F(CAlsaSeamTest, BadStateAndOtherErrors)
{
    CAlsa cap, play;
    OpenCapture(cap);
    OpenPlayback(play);
    std::vector<unsigned char> buf(340);
    seam.readi = {-EBADFD, -ENODEV};
    seam.writei = {-EBADFD, -EIO};
    // Both devices draw from this one queue, so the order of the four transfers below matters. The
    // 1 falls to the second capture and counts as a failed prepare, which is why that text alone
    // carries the suffix.
    seam.prepare = {0, 1, 0, 0};
    CException e = Thrown([&] { cap.CaptureData(buf.data(), 320); });
    EXPECT_EQ(-EBADFD, e.code);
    EXPECT_EQ("snd_pcm_readi(): PCM is not in the right state", e.text);
    e = Thrown([&] { cap.CaptureData(buf.data(), 320); });
    EXPECT_EQ(-ENODEV, e.code);
    EXPECT_EQ(std::string("snd_pcm_readi(): ") + snd_strerror(-ENODEV) + ", snd_pcm_prepare() failed", e.text);
    e = Thrown([&] { play.PlayData(buf.data(), 340); });
    EXPECT_EQ(-EBADFD, e.code);
    EXPECT_EQ("snd_pcm_writei(): PCM is not in the right state", e.text);
    e = Thrown([&] { play.PlayData(buf.data(), 340); });
    EXPECT_EQ(-EIO, e.code);
    EXPECT_EQ(std::string("snd_pcm_writei(): ") + snd_strerror(-EIO), e.text);
    // Resume belongs to the suspend error; these errors go straight to prepare.
    EXPECT_EQ(0u, seam.Count("resume"));
}

// Unlike a transfer, the delay query does not throw: it prepares the device and hands the negative
// ALSA code back as its result, so callers have to tell an error from a delay by its sign.
TEST_F(CAlsaSeamTest, DelayErrorPreparesAndReturnsTheError)
{
    CAlsa a;
    OpenPlayback(a);
    seam.calls.clear();
    seam.availUpdate = {-EPIPE};
    EXPECT_EQ(-EPIPE, a.GetAlsaDelay());
    EXPECT_EQ((std::vector<std::string>{"avail_update", "prepare"}), seam.calls);
}

}  // namespace
