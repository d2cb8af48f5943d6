#ifndef COMM_DEFAULTS_H
#define COMM_DEFAULTS_H

#include <cstdint>

// The call engine's defaults and constants, in one place.
namespace comm {
const unsigned PACKET_SIZE = 33;             // one GSM 06.10 frame per datagram
const unsigned BLOCK_SAMPLES = 160;          // one codec block: 20 ms at 8000 Hz
const unsigned BLOCK_BYTES = BLOCK_SAMPLES * 2;  // 16-bit mono samples
const unsigned SAMPLE_RATE = 8000;
const unsigned CHANNELS = 1;
// The standard latency profile (cprofile.h); a call takes its sizes from
// the profile it was started with.
const unsigned PERIOD_FRAMES = 170;          // period asked of both devices
const unsigned BUFFER_PERIODS = 4;           // buffer asked: 4 periods
const unsigned PLAY_CHUNK_FRAMES = 170;      // frames per playback write
const unsigned PREFILL_PERIODS = 5;          // playout level at which playback begins
const unsigned MAX_PLAY_EXTRA_PERIODS = 4;   // prefill + 4 periods = upper bound
const unsigned MAX_ADJUST_STEPS = 10;        // at most 10 x K frames per block
// The link counts as lost when the playback device has played this many
// periods (or chunks, the longer) with no block arriving.
const unsigned LINK_LOST_PERIODS = 4;
// The pull side learns the level a clean stream keeps over the first pulls of
// a call (about one cycle of the 20 ms blocks against the device's periods)
// and from then on plays concealment where a pull would leave the level more
// than half a block below it.
const unsigned FLOOR_LEARN_PULLS = 16;
// Concealment: the last played pitch cycle repeated at full level for one
// block, then muted over two blocks; silence after that until blocks come.
const unsigned CONCEAL_FULL_SAMPLES = BLOCK_SAMPLES;
const unsigned CONCEAL_FADE_SAMPLES = 2 * BLOCK_SAMPLES;
// Where queued audio follows concealment, the two are cross-faded.
const unsigned CROSSFADE_SAMPLES = 40;
// Played samples kept for the pitch search, and the longest repeated cycle
// (also the longest lag searched; the shortest is 2.5 ms, 400 Hz).
const unsigned CONCEAL_HISTORY_SAMPLES = 320;
const unsigned CONCEAL_MAX_CYCLE_SAMPLES = 160;
const unsigned PITCH_MIN_LAG = 20;
const unsigned PITCH_WINDOW = 80;
// The FIFOs' rings, sized by Start: the send FIFO holds a second of GSM
// frames, the playout FIFO twice the level the receive path keeps it under.
// A push beyond them is dropped (a frame or block lost, nothing held harmed).
const unsigned SEND_FIFO_FRAMES = 50;
const unsigned PLAY_FIFO_BOUND_FACTOR = 2;
const int RECV_TIMEOUT_US = 50000;
// The longest sleep of the send thread; the capture thread wakes it for
// every frame and Stop wakes it too, so this only bounds a lost wake-up.
const long SEND_WAIT_MS = 1000;
// The longest sleep of the playback thread while it waits for the playout
// FIFO's prefill; the receive thread wakes it for every block
// and Stop wakes it too.
const long PLAYBACK_WAIT_MS = 100;
const unsigned CHECK_PERIOD_US = 10000;
// The supervision thread's longest sleep in a playing call, where it sleeps
// until the link could first count as lost (never less than CHECK_PERIOD_US).
const unsigned CHECK_PERIOD_MAX_US = 50000;
const long HEARTBEAT_SEND_TIMEOUT_MS = 10;   // a heartbeat waits no longer for room (half a block)
// Heartbeats that have failed this long make the engine look the queue up
// by name again (a restarted watchdog has created a new one), at most once
// per interval.
const int64_t HEARTBEAT_REOPEN_AFTER_MS = 250;
const int64_t HEARTBEAT_REOPEN_INTERVAL_MS = 1000;
// Repeated identical error lines: the first few at once, then one per interval.
const unsigned REPEAT_BURST = 3;
const int64_t REPEAT_INTERVAL_MS = 1000;
const unsigned FAILURE_BACKOFF_AFTER = 3;    // consecutive transfer failures before pausing
const unsigned FAILURE_BACKOFF_US = 20000;   // one block
const unsigned IPADDR_MAX = 15;
// A restart that failed is tried again after these waits, then every
// RETRY_STEADY_MS, for as long as the call is not stopped.
const int64_t RETRY_DELAYS_MS[] = {500, 1000, 2000, 4000};
const int64_t RETRY_STEADY_MS = 5000;
// Before a restart closes the devices, what the playout still holds is
// played out; the wait for the device to play it is bounded by this.
const int64_t PLAY_OUT_MAX_MS = 500;
// A capture or playback transfer waits for the device at most this long in
// one poll before it looks at the device again.
const int DEVICE_POLL_MAX_MS = 100;
} // namespace comm

#endif
