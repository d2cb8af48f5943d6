/*
 * Collects devices and raw text in memory and renders them as one ALSA configuration file. Text
 * builds the content afresh on each call and Write saves it. Use, Env and EnvPair all go through
 * Write, so the file holds what was added up to that call; later additions need another one.
 */
#include "alsa_config.h"

#include <alsa/asoundlib.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef TESTCARD_PLUGIN_PATH
#error "TESTCARD_PLUGIN_PATH must name the testcard plugin (set by tests/support/CMakeLists.txt)"
#endif

namespace testsupport {

namespace {

bool IsBareValue(const std::string& v)
{
    if (v == "true" || v == "false")
        return true;
    // strtod would leave end at the terminator of an empty string, and the option would be written
    // with no value.
    if (v.empty())
        return false;
    char* end = nullptr;
    // "160" is consumed whole and stays bare; "tone:440:8000" stops at the 't' and 2147483648
    // exceeds the limit, so both get quoted.
    double d = std::strtod(v.c_str(), &end);
    // alsa-lib on a 32-bit target cuts a bare whole number to 32 bits (a
    // monotonic time in ns is larger); the card reads a quoted one whole.
    return end && *end == '\0' && std::fabs(d) <= 2147483647.0;
}

std::string Quoted(const std::string& v)
{
    std::string out = "\"";
    for (char c : v) {
        // Escaped so that the value cannot end the string early: a"b becomes "a\"b".
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

std::string TestcardPluginPath()
{
    return TESTCARD_PLUGIN_PATH;
}

AlsaConfig::AlsaConfig(const std::string& dir, const std::string& fileName)
    : path_(dir + "/" + fileName)
{
}

AlsaConfig& AlsaConfig::Device(const std::string& name, const CardOptions& options)
{
    for (auto& d : devices_) {
        if (d.first == name) {
            // The new options replace the old set whole, without merging, and the device keeps its
            // place in the output.
            d.second = options;
            return *this;
        }
    }
    devices_.emplace_back(name, options);
    return *this;
}

AlsaConfig& AlsaConfig::Raw(const std::string& text)
{
    raw_ += text;
    raw_ += "\n";
    return *this;
}

std::string AlsaConfig::Text() const
{
    std::ostringstream out;
    out << "# Written by the test support (tests/support/alsa_config.cpp).\n";
    out << "pcm_type.testcard { lib " << Quoted(TestcardPluginPath()) << " }\n";
    for (const auto& d : devices_) {
        out << "pcm." << Quoted(d.first) << " {\n    type testcard\n";
        for (const auto& o : d.second)
            out << "    " << o.first << " " << (IsBareValue(o.second) ? o.second : Quoted(o.second)) << "\n";
        out << "}\n";
    }
    out << raw_;
    return out.str();
}

const std::string& AlsaConfig::Write() const
{
    std::ofstream f(path_, std::ios::trunc);
    f << Text();
    // Closing flushes the buffer, so the check below also catches a failed write, such as on a
    // full disk.
    f.close();
    if (!f)
        throw std::runtime_error("cannot write ALSA configuration " + path_);
    return path_;
}

void AlsaConfig::Use() const
{
    UseAlsaConfigFile(Write());
}

std::string AlsaConfig::Env() const
{
    return "ALSA_CONFIG_PATH=" + Write();
}

std::pair<std::string, std::string> AlsaConfig::EnvPair() const
{
    return {"ALSA_CONFIG_PATH", Write()};
}

void UseAlsaConfigFile(const std::string& path)
{
    // The 1 overwrites a value that was inherited or set by an earlier call.
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    snd_config_update_free_global();
}

}  // namespace testsupport
