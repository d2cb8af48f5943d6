#include "cplayout_arrivals.h"

void CPlayoutArrivals::Reset(const SConfig& config)
{
    cfg = config;
    excess = 0;
    peak = 0;
    slot = 0;
    inSlot = 0;
    fallRest = 0;
    for (unsigned i = 0; i < GAP_SECONDS; ++i) {
        late[i] = 0;
        gaps[i] = 0;
    }
    target = cfg.prefill;
    lostAfter = cfg.lostAfter;
}

void CPlayoutArrivals::Restarted(const SConfig& config, unsigned gap)
{
    cfg = config;
    excess = 0;
    peak = 0;
    advance(gap);
    if (gap > gaps[slot])
        gaps[slot] = gap;
    update(0);
    // The new call queues its prefill first; what it holds after that comes
    // from the statistics again.
    if (target < cfg.prefill)
        target = cfg.prefill;
}

void CPlayoutArrivals::advance(unsigned bytes)
{
    if (cfg.second == 0)
        return;
    inSlot += bytes;
    // A silence longer than the whole look-back clears every slot.
    unsigned steps = 0;
    while (inSlot >= cfg.second && steps <= GAP_SECONDS) {
        inSlot -= cfg.second;
        slot = (slot + 1) % GAP_SECONDS;
        late[slot] = 0;
        gaps[slot] = 0;
        ++steps;
    }
    if (inSlot >= cfg.second)
        inSlot %= cfg.second;
}

void CPlayoutArrivals::Note(unsigned gap)
{
    advance(gap);
    if (gap > gaps[slot])
        gaps[slot] = gap;
    const unsigned block = cfg.block;
    if (gap >= block) {
        // On time or behind: the excess grows by what this gap was too long,
        // and fades a little, so that a gap no block makes up for (a loss)
        // is forgotten within a few blocks.
        excess += gap - block;
        if (excess > peak)
            peak = excess;
        const unsigned leak = block / 4;
        excess = excess > leak ? excess - leak : 0;
        peak = peak > leak ? peak - leak : 0;
    } else {
        // Blocks bunched after a gap: that much of it was lateness.
        const unsigned caught = block - gap;
        excess = excess > caught ? excess - caught : 0;
        const unsigned confirmed = peak - excess;
        if (confirmed > late[slot])
            late[slot] = confirmed;
    }
    if (excess == 0)
        peak = 0;
    update(gap);
}

unsigned CPlayoutArrivals::Lateness() const
{
    unsigned most = 0;
    for (unsigned i = 0; i < TARGET_SECONDS; ++i) {
        const unsigned s = (slot + GAP_SECONDS - i) % GAP_SECONDS;
        if (late[s] > most)
            most = late[s];
    }
    return most > cfg.allowance ? most - cfg.allowance : 0;
}

unsigned CPlayoutArrivals::LongestGap() const
{
    unsigned most = 0;
    for (unsigned i = 0; i < GAP_SECONDS; ++i)
        if (gaps[i] > most)
            most = gaps[i];
    return most;
}

void CPlayoutArrivals::update(unsigned elapsed)
{
    // The target: up at once, down slowly.
    unsigned want = cfg.prefill + Lateness();
    if (want > cfg.targetMax)
        want = cfg.targetMax > cfg.prefill ? cfg.targetMax : cfg.prefill;
    if (want >= target) {
        target = want;
        fallRest = 0;
    } else if (cfg.second) {
        // FALL_MS_PER_SECOND of device time: elapsed x FALL / 1000 bytes.
        fallRest += elapsed * FALL_MS_PER_SECOND;
        const unsigned fall = fallRest / 1000;
        fallRest %= 1000;
        target = target - want > fall ? target - fall : want;
    }

    // The lost-link silence: the clean figure, or a multiple of the longest
    // gap a stream with jitter showed, at most lostMax.
    const unsigned longest = LongestGap();
    unsigned lost = cfg.lostAfter;
    const unsigned cleanGap = cfg.block + cfg.allowance;
    if (longest > cleanGap) {
        const uint64_t wanted = static_cast<uint64_t>(longest) * LOST_GAP_FACTOR;
        if (wanted > lost)
            lost = wanted > cfg.lostMax ? cfg.lostMax : static_cast<unsigned>(wanted);
        if (lost < cfg.lostAfter)
            lost = cfg.lostAfter;
    }
    lostAfter = lost;
}
