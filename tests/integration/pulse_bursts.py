#!/usr/bin/env python3
"""Sound for the PulseAudio call test, and what it finds at the other end.

  pulse_bursts.py play SOCKET SECONDS
      plays quiet noise with a loud 100 ms burst every second into the sink
      "mic" of the server at SOCKET (8000 Hz mono, through pacat).
  pulse_bursts.py listen SOCKET SOURCE FILE
      records SOURCE (a sink's monitor) through parec and writes to FILE, as
      they arrive, "sound T" for the first sounding 10 ms and "burst T" for
      every burst onset (T: wall-clock seconds, the onset's own sample).
  pulse_bursts.py match MOUTH EAR STARTED
      pairs each burst at the mouth with the first one 50-900 ms later at
      the ear and prints "key value" lines: the bursts spoken between the
      first and the last one heard, those heard, the delays, and the time
      from STARTED to the first sound at the ear.
"""
import math
import random
import subprocess
import sys
import time

RATE = 8000
CHUNK = 80           # 10 ms
QUIET_AMP = 300
BURST_AMP = 8000
SOUND_RMS = 50       # anything above the digital silence of an idle call
BURST_RMS = 1500     # decoded bursts come out at about 3400
QUIET_BEFORE = 30    # chunks without a loud one before an onset counts


def play(socket, seconds):
    rnd = random.Random(1)
    frames = bytearray()
    for i in range(int(seconds * RATE)):
        amp = BURST_AMP if i % RATE < RATE // 10 else QUIET_AMP
        v = int(rnd.uniform(-1, 1) * amp)
        frames += v.to_bytes(2, "little", signed=True)
    p = subprocess.Popen(["pacat", "--playback", "--server=unix:" + socket, "--device=mic", "--rate=8000",
                          "--channels=1", "--format=s16le", "--latency-msec=20", "--raw"],
                         stdin=subprocess.PIPE)
    try:
        p.stdin.write(frames)
        p.stdin.close()
    except BrokenPipeError:
        pass
    p.wait()


def rms(samples):
    return math.sqrt(sum(s * s for s in samples) / len(samples)) if samples else 0.0


def listen(socket, source, path):
    p = subprocess.Popen(["parec", "--server=unix:" + socket, "--device=" + source, "--rate=8000",
                          "--channels=1", "--format=s16le", "--latency-msec=10", "--raw"],
                         stdout=subprocess.PIPE)
    since_loud = QUIET_BEFORE
    previous = []
    sounded = False
    with open(path, "w", buffering=1) as out:
        while True:
            data = p.stdout.read(CHUNK * 2)
            if len(data) < CHUNK * 2:
                break
            now = time.time()
            s = [int.from_bytes(data[i:i + 2], "little", signed=True) for i in range(0, len(data), 2)]
            level = rms(s)
            if not sounded and level > SOUND_RMS:
                sounded = True
                out.write("sound %.4f\n" % (now - CHUNK / RATE))
            if level > BURST_RMS:
                if since_loud >= QUIET_BEFORE:
                    # the onset may lie in the chunk before (a decoded burst rises over a few ms)
                    both = previous + s
                    first = next(i for i, v in enumerate(both) if abs(v) > BURST_RMS)
                    out.write("burst %.4f\n" % (now - (len(both) - first) / RATE))
                since_loud = 0
            else:
                since_loud += 1
            previous = s


def read(path, kind):
    with open(path) as f:
        return [float(w[1]) for w in (line.split() for line in f) if len(w) == 2 and w[0] == kind]


def match(mouth_path, ear_path, started):
    mouth, ear = read(mouth_path, "burst"), read(ear_path, "burst")
    delays, heard_at = [], []
    for m in mouth:
        later = [e - m for e in ear if 0.05 <= e - m <= 0.9]
        if later:
            delays.append(later[0] * 1e3)
            heard_at.append(m)
    delays.sort()
    # Bursts spoken while the call carried sound: from the first one heard to
    # the last (the player starts before the call and ends after it).
    during = [m for m in mouth if heard_at and heard_at[0] <= m <= heard_at[-1]]
    print("bursts.spoken %d" % len(during))
    print("bursts.heard %d" % len(delays))
    if delays:
        print("latency_ms.median %.1f" % delays[len(delays) // 2])
        print("latency_ms.min %.1f" % delays[0])
        print("latency_ms.max %.1f" % delays[-1])
    sound = read(ear_path, "sound")
    if sound:
        print("first_sound_after_s %.3f" % (sound[0] - float(started)))


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "play":
        play(sys.argv[2], float(sys.argv[3]))
    elif mode == "listen":
        listen(sys.argv[2], sys.argv[3], sys.argv[4])
    elif mode == "match":
        match(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        sys.exit("pulse_bursts.py: unknown mode " + mode)
