/*
 * Turns a fixed text into a microphone recording through files in one directory: the text,
 * espeak-ng's WAV, then sox's 8000 Hz WAV, whose samples are read back and repeated in memory.
 * Each stage reads what the one before wrote, and the intermediate files stay beside the result.
 */
#include "speech_source.h"

#include <cstdint>
#include <fstream>
#include <vector>

#include "netns.h"
#include "speech_analysis.h"
#include "wav.h"

namespace bench {

const char* const SPEECH_TEXT =
    "The intercom carries speech from one room to another. Every twenty milliseconds the microphone gives a "
    "block of sound, the coder packs it into a small frame, and the network carries the frame to the far side, "
    "where it is decoded, queued and played. A network is not always kind. Wireless links lose a frame here and "
    "there, a busy router holds some frames back longer than others, and now and then the whole stream stops "
    "for a moment. The listener should hear as little of that as possible. A lost frame should pass without a "
    "click, a late one should not stop the sound, and only a link that has really gone should make the call "
    "start again. Seven quick zebras jumped over the lazy brown fox, while the old clock on the wall struck "
    "twelve. Please read the numbers back: four, nine, two, seven, one, eight. The weather tomorrow will be "
    "cloudy in the morning, with some rain in the north and sunny spells in the south by the afternoon. ";

bool MakeSpeech(const std::string& dir, const std::string& name, const std::string& voice, double seconds)
{
    const std::string text = dir + "/speech-" + name + ".txt", wide = dir + "/speech-" + name + "-22k.wav",
                      narrow = dir + "/speech-" + name + "-once.wav";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
    // closed before espeak-ng opens it.
    std::ofstream(text) << SPEECH_TEXT << "\n";
    if (!testsupport::Shell("espeak-ng -v '" + voice + "' -s 160 -w '" + wide + "' -f '" + text + "' 2>/dev/null") ||
        !testsupport::Shell("sox '" + wide + "' -r 8000 -b 16 -c 1 '" + narrow + "' norm -3 2>/dev/null"))
        return false;
    const std::vector<int16_t> once = testsupport::ReadWavSamples(narrow);
    // Less than one second of speech counts as a failure; this also keeps an empty recording from
    // making the loop below endless.
    if (once.size() < SPEECH_RATE)
        return false;
    std::vector<int16_t> mic;
    // Whole copies are appended, so the length rounds up: 40 s of speech with 60 s asked for gives
    // 80 s.
    while (mic.size() < seconds * SPEECH_RATE)
        mic.insert(mic.end(), once.begin(), once.end());
    return testsupport::WriteWav(dir + "/mic-" + name + ".wav", mic, SPEECH_RATE);
}

}  // namespace bench
