#ifndef TEST_SUPPORT_ALSA_CONFIG_H
#define TEST_SUPPORT_ALSA_CONFIG_H

// ALSA configuration files for tests that use the virtual sound card
// (testcard/README.md). A file written here replaces the whole system
// configuration: it defines the card's plugin type and the devices a test
// names, nothing else.
//
//   testsupport::TempDir dir("calsa");
//   testsupport::AlsaConfig cfg(dir.path());
//   cfg.Device("default", {{"capture", "tone:440:8000"}, {"playback", dir / "out.wav"}});
//   cfg.Device("mic", {{"capture", "wav:/path/in.wav"}, {"period_frames", "160"}});
//   cfg.Use();                       // this process: ALSA_CONFIG_PATH + reload
//   std::string env = cfg.Env();     // "ALSA_CONFIG_PATH=..." for a child program

#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// Options of one device, in order: name and value. A value that is a number
// within 32 bits or true/false is written as it is, anything else as a
// quoted string.
using CardOptions = std::vector<std::pair<std::string, std::string>>;

// Absolute path of libasound_module_pcm_testcard.so of this build.
std::string TestcardPluginPath();

class AlsaConfig {
public:
    // The file will be dir + "/asound.conf" unless fileName says otherwise.
    explicit AlsaConfig(const std::string& dir, const std::string& fileName = "asound.conf");

    // Adds (or replaces) a testcard device "pcm.<name>".
    AlsaConfig& Device(const std::string& name, const CardOptions& options = {});
    // Adds raw configuration text, written after the devices.
    AlsaConfig& Raw(const std::string& text);

    // The configuration text and the file it goes to.
    std::string Text() const;
    const std::string& Path() const { return path_; }

    // Writes the file (again); throws std::runtime_error when it cannot.
    const std::string& Write() const;
    // Writes the file, sets ALSA_CONFIG_PATH of this process to it and frees
    // alsa-lib's cached global configuration so that the next open reads it.
    void Use() const;
    // Writes the file and returns "ALSA_CONFIG_PATH=<path>" for a child's environment.
    std::string Env() const;
    // The name and value of that assignment, for EnvironmentWith() and the like.
    std::pair<std::string, std::string> EnvPair() const;

private:
    std::string path_;
    std::vector<std::pair<std::string, CardOptions>> devices_;
    std::string raw_;
};

// Sets ALSA_CONFIG_PATH of this process to path and frees the cached global
// configuration (snd_config_update_free_global).
void UseAlsaConfigFile(const std::string& path);

}  // namespace testsupport

#endif
