#include "cplayout_band.h"

#include <cstring>

#include "comm_defaults.h"

namespace {

unsigned steps(unsigned distance, const SPlayoutControl& ctl, unsigned most)
{
    const unsigned d = distance / ctl.S;
    return d > most ? most : d;
}

} // namespace

void CPlayoutBand::Reset()
{
    std::memset(peaks, 0, sizeof peaks);
    peakPos = 0;
    peakLearned = 0;
    cleanPeak = 0;
    wasRaised = false;
}

unsigned CPlayoutBand::notePeak(unsigned level)
{
    peaks[peakPos] = level;
    peakPos = (peakPos + 1) % PEAK_BLOCKS;
    unsigned most = 0;
    for (unsigned i = 0; i < PEAK_BLOCKS; ++i)
        most = peaks[i] > most ? peaks[i] : most;
    return most;
}

unsigned CPlayoutBand::cleanTop(const SPlayoutControl& ctl, const SPlayoutControl& clean) const
{
    // The highest level the stream kept while clean. A call that began with
    // a raised target never saw that: a clean stream's peak is then taken as
    // the prefill, and a capture period above it where periods are longer
    // than a block (two blocks come in one period now and then).
    const unsigned prefill = (clean.L + clean.H) / 2;
    return cleanPeak ? cleanPeak : prefill + (ctl.P > comm::BLOCK_BYTES ? ctl.P : 0);
}

CPlayoutBand::SDecision CPlayoutBand::Decide(unsigned newBytes, const SPlayoutControl& ctl,
                                             const SPlayoutControl& clean, bool sound)
{
    SDecision d;
    d.level = newBytes;
    const unsigned peak = notePeak(newBytes);
    const bool raised = ctl.L > clean.L;
    // The highest level of a clean stream, learned over the first blocks a
    // call controls: where the level goes back to once a raised target has
    // come down.
    if (!raised && !wasRaised && peakLearned < PEAK_BLOCKS && ++peakLearned == PEAK_BLOCKS)
        cleanPeak = peak;
    if (raised)
        wasRaised = true;
    d.raised = wasRaised;

    if (raised && newBytes >= clean.L && newBytes <= ctl.maxPlayBytes) {
        // The band judges the peaks; a level near the clean band's lower
        // edge is refilled as on a clean link (below).
        // The peaks are held where a clean stream keeps them, raised by the
        // target's rise and by up to half a capture period of slack (half
        // the rise while it is small, so that a target nearly down again
        // holds the level nearly where the clean stream had it).
        const unsigned up = ctl.L - clean.L;
        const unsigned top = cleanTop(ctl, clean) + up + (up < ctl.P ? up : ctl.P) / 2;
        if (peak < ctl.L) {
            const unsigned n = steps(ctl.L - peak, ctl, RAISE_STEPS);
            d.frames = static_cast<int>((n ? n : 1) * ctl.K);
        } else if (peak > top + ctl.S) {
            d.frames = -static_cast<int>(steps(peak - top, ctl, comm::MAX_ADJUST_STEPS) * ctl.K);
        }
    } else if (newBytes < (raised ? clean.L : ctl.L)) {
        const unsigned low = raised ? clean.L : ctl.L;
        d.frames = static_cast<int>(steps(low - newBytes, ctl, comm::MAX_ADJUST_STEPS) * ctl.K);
    } else if (newBytes > ctl.H) {
        if (newBytes > ctl.maxPlayBytes) {
            // Too much queued: the oldest sound goes.
            d.cut = newBytes - ctl.maxPlayBytes;
            d.level = ctl.maxPlayBytes;
        }
        d.frames = -static_cast<int>(steps(d.level - ctl.H, ctl, comm::MAX_ADJUST_STEPS) * ctl.K);
    }
    if (d.frames == 0 && d.cut == 0 && !raised && wasRaised && newBytes >= ctl.L) {
        // Back from a raised target: the level is brought down to where the
        // stream kept it while clean, by the smallest step.
        const unsigned top = cleanTop(ctl, clean);
        if (peak > top + ctl.S)
            d.frames = -static_cast<int>(ctl.K);
        else if (peak <= top)
            wasRaised = false;
    }

    // A level above the band is cut back slowly where the block has sound
    // in it: inside the outer band (one capture period beyond the band's
    // top) such a block loses the smallest step only, and the rest waits for
    // a quiet block, where it is not heard. A level below the band is
    // refilled at once: concealment would be heard more than the stretch.
    const int unit = static_cast<int>(ctl.K ? ctl.K : 1);
    if (d.frames < -unit && d.level <= ctl.H + ctl.P && sound) {
        d.frames = -unit;
        d.deferred = true;
    }
    return d;
}

void CPlayoutBand::Applied(int change)
{
    // The levels noted before stand as if this block's change had been made
    // then, so that the peak does not go on asking for a change already made.
    for (unsigned i = 0; i < PEAK_BLOCKS; ++i) {
        const int v = static_cast<int>(peaks[i]) + change;
        peaks[i] = v > 0 ? static_cast<unsigned>(v) : 0;
    }
}
