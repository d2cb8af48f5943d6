// LoadConf against configuration files in a scratch working directory.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "watchdog.h"

using testsupport::TempDir;
using testsupport::WriteFile;

namespace {

// Runs LoadConf on one small configuration text per table row and checks what it leaves behind:
// the return value, the two command globals, missingConfKey and the configFile map. The fixture
// moves the process into a scratch directory, where LoadConf finds the file by its relative name,
// and presets the globals, since they outlive a test. This marker is the preset of both commands;
// finding it afterwards shows that a load assigned neither. A separate test loads twice to check
// that the map does not carry keys over.
const std::string UNCHANGED = "<unchanged>";

struct ConfCase {
    const char* name;
    std::optional<std::string> file;  // no file at all when unset
    int result;
    std::string alsa;     // ALSA_RESTART_COMMAND afterwards
    std::string comm;     // COMM_START_COMMAND afterwards
    std::string missing;  // missingConfKey afterwards
    std::vector<std::pair<std::string, std::string>> entries;  // further pairs in configFile
    std::vector<std::string> absent = {};                      // keys not in configFile
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of ConfCase;
// without it a failing row would be printed as raw bytes.
void PrintTo(const ConfCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::string A = "ALSA_RESTART_COMMAND";
const std::string C = "COMM_START_COMMAND";
const std::string BOTH = A + " \"/etc/init.d/alsa-utils restart\"\n" + C + " \"./TARVOVoIP 198.18.0.2 &\"\n";

// A 300-character line: its first 249 characters hold the key and an
// unclosed value, the remaining 51 are read as a line of their own.
const std::string LONG_LINE =
    A + " \"" + std::string(227, 'a') + C + " \"" + std::string(29, 'b') + "\"\n";

// Result 1 needs both keys. With one missing, neither command is assigned, though the pair that
// was read stays in configFile. With both missing, the ALSA key is the one reported.
std::vector<ConfCase> cases()
{
    // The key ends at the first blank or tab, and the value lies between the first and last quote
    // after it: COMM_START_COMMAND x "s"" tail gives s" as its value. With a single quote the
    // value runs to the end of the line, line feed included.
    return {
        {"NoFile", std::nullopt, 0, UNCHANGED, UNCHANGED, "", {}},
        {"EmptyFile", std::string(), 0, UNCHANGED, UNCHANGED, A, {}},
        {"OnlyAlsaKey", A + " \"restart\"\n", 0, UNCHANGED, UNCHANGED, C, {{A, "restart"}}},
        {"OnlyCommKey", C + " \"start\"\n", 0, UNCHANGED, UNCHANGED, A, {{C, "start"}}},
        {"BlankSeparated", BOTH, 1, "/etc/init.d/alsa-utils restart", "./TARVOVoIP 198.18.0.2 &", "", {}},
        {"TabSeparated", A + "\t\"r\"\n" + C + "\t\t\"s\"\n", 1, "r", "s", "", {}},
        {"BlanksAndEquals", A + "   =  \"r\"\n" + C + " = \"s\"\n", 1, "r", "s", "", {}},
        {"BlankThenTabThenQuote", A + " \t \"r\"\n" + C + "\t \"s\"\n", 1, "r", "s", "", {}},
        {"IndentedLineHasEmptyKey", " " + A + " \"r\"\n" + C + " \"s\"\n", 0, UNCHANGED, UNCHANGED, A,
         {{"", "r"}, {C, "s"}}},
        {"QuotesInsideValue", A + " \"r\"\n" + C + " \"sh -c \"./TARVOVoIP 1.2.3.4\" &\"\n", 1, "r",
         "sh -c \"./TARVOVoIP 1.2.3.4\" &", "", {}},
        {"TextAfterClosingQuoteIgnored", A + " \"r\" # comment\n" + C + " x \"s\"\" tail\n", 1, "r", "s\"",
         "", {}},
        {"SingleQuoteKeepsLineEnd", A + " \"r\n" + C + " \"s\"\n", 1, "r\n", "s", "", {}},
        {"SingleQuoteAtLastLineWithoutEnd", A + " \"r\"\n" + C + " \"s", 1, "r", "s", "", {}},
        {"EmptyValue", A + " \"\"\n" + C + " \"s\"\n", 1, "", "s", "", {}},
        {"FirstOccurrenceWins", A + " \"first\"\n" + A + " \"second\"\n" + C + " \"s\"\n" + C + " \"t\"\n", 1,
         "first", "s", "", {}},
        {"LineWithoutBlankIgnored", A + "=\"r\"\n" + C + " \"s\"\n", 0, UNCHANGED, UNCHANGED, A,
         {{C, "s"}}, {A + "=\"r\"\n", A + "="}},
        {"NoQuoteAfterFirstBlankIgnored", A + " r\n" + "X\"y\" \n" + C + " \"s\"\n", 0, UNCHANGED, UNCHANGED,
         A, {{C, "s"}}, {"X\"y\""}},
        {"KeysAreCaseSensitive", "alsa_restart_command \"r\"\n" + C + " \"s\"\n", 0, UNCHANGED, UNCHANGED,
         A, {{"alsa_restart_command", "r"}}},
        {"PrefixedKeyIsAnotherKey", "#" + A + " \"r\"\n" + C + " \"s\"\n", 0, UNCHANGED, UNCHANGED, A,
         {{"#" + A, "r"}}},
        {"OtherKeysKept", "NAME \"intercom\"\n" + BOTH, 1, "/etc/init.d/alsa-utils restart",
         "./TARVOVoIP 198.18.0.2 &", "", {{"NAME", "intercom"}}},
        {"CrLfLineEnd", A + " \"r\"\r\n" + C + " \"s\"\r\n", 1, "r", "s", "", {}},
        {"LongLineReadInPieces", LONG_LINE, 1, std::string(227, 'a'), std::string(29, 'b'), "", {}},
    };
}

class LoadConfTest : public ::testing::TestWithParam<ConfCase> {
protected:
    void SetUp() override
    {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        home = cwd;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        ALSA_RESTART_COMMAND = UNCHANGED;
        COMM_START_COMMAND = UNCHANGED;
        // Differs from every expected value, so the NoFile row, which expects an empty string,
        // proves that LoadConf resets it even when there is no file to read.
        missingConfKey = "<not set>";
    }
    // Runs before the fixture's members are destroyed, so the process has left the scratch
    // directory by the time dir goes away.
    void TearDown() override { ASSERT_EQ(chdir(home.c_str()), 0); }

    TempDir dir{"loadconf"};
    std::string home;
};

TEST_P(LoadConfTest, ReadsFileByItsRules)
{
    const ConfCase& c = GetParam();
    if (c.file)
        WriteFile(dir / CONF_FILENAME, *c.file);
    ASSERT_EQ(std::string(CONF_FILENAME), "TARVOVoIP.conf");

    EXPECT_EQ(LoadConf(), c.result);
    EXPECT_EQ(ALSA_RESTART_COMMAND, c.alsa);
    EXPECT_EQ(COMM_START_COMMAND, c.comm);
    EXPECT_EQ(missingConfKey, c.missing);
    // Looks keys up with find, as operator[] would insert the missing ones and falsify the checks
    // for absent keys below. Pairs beyond the listed ones are not reported.
    for (const auto& entry : c.entries) {
        auto found = configFile.find(entry.first);
        ASSERT_NE(found, configFile.end()) << "key '" << entry.first << "'";
        EXPECT_EQ(found->second, entry.second) << "key '" << entry.first << "'";
    }
    for (const std::string& key : c.absent)
        EXPECT_EQ(configFile.count(key), 0u) << "key '" << key << "'";
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rules, LoadConfTest, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(LoadConfReload, SecondLoadForgetsKeysOfTheFirst)
{
    TempDir dir("loadconf");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    WriteFile(dir / CONF_FILENAME, "OLD \"x\"\n" + BOTH);
    EXPECT_EQ(LoadConf(), 1);
    // Lacks the COMM key on purpose: if the pairs of the first load were still in the map, this
    // load would find both keys and return 1.
    WriteFile(dir / CONF_FILENAME, A + " \"r\"\n");
    EXPECT_EQ(LoadConf(), 0);
    EXPECT_EQ(configFile.count("OLD"), 0u);
    EXPECT_EQ(configFile.count(C), 0u);
    // A failed load leaves the commands of the last good one.
    EXPECT_EQ(COMM_START_COMMAND, "./TARVOVoIP 198.18.0.2 &");
    // Must come before dir leaves scope, and gives later tests their working directory back.
    ASSERT_EQ(chdir(cwd), 0);
}

}  // namespace
