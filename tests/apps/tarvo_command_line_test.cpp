// The tarvo command's own conventions: --version, `tarvo help SUBCOMMAND`, a suggestion for
// a mistyped subcommand, and -q/-v on every tool.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace {

TEST(TarvoCommandLine, VersionHelpAndSuggestions) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // the start of standard output
        std::string err;  // standard error, whole
    };
    // "ply" lacks a letter and "lsit" swaps two, so both are near a real name and get a
    // suggestion; "frobnicate" is near none and gets the plain message. Usage errors end with
    // status 2.
    const std::vector<Case> cases = {
        {{"--version"}, 0, "tarvo 7.0.0\n", ""},
        {{"help", "list"}, 0, "List the recordings of a camera", ""},
        {{"help"}, 0, "Tarvo, the audio client control", ""},
        {{"ply"}, 2, "", "tarvo: no command \"ply\"; did you mean \"play\"? (see tarvo --help)\n"},
        {{"lsit", "--date", "20240229"},
         2,
         "",
         "tarvo: no command \"lsit\"; did you mean \"list\"? (see tarvo --help)\n"},
        {{"frobnicate"}, 2, "", "tarvo: no command \"frobnicate\" (see tarvo --help)\n"},
        {{"help", "tlak"},
         2,
         "",
         "tarvo help: no command \"tlak\"; did you mean \"talk\"? (see tarvo --help)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Finished run = RunToEnd(kTarvoProgram, c.args);
        EXPECT_EQ(run.status, c.status) << run.err;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test; the help texts go on after the part given in the table.
        EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
        EXPECT_EQ(run.err, c.err);
    }
}

TEST(TarvoCommandLine, EveryToolTakesQuietAndVerboseAndSaysTimesAreUtc) {
    for (const char* tool : {"list", "play", "talk"}) {
        SCOPED_TRACE(tool);
        const Finished help = RunToEnd(kTarvoProgram, {"help", tool});
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("-q,--quiet"), std::string::npos) << help.out;
        EXPECT_NE(help.out.find("-v,--verbose"), std::string::npos) << help.out;
    }
    // The --json option and the note on UTC are asked only of list and play, the two tools left
    // when talk is taken out.
    for (const char* tool : {"list", "play"}) {
        const Finished help = RunToEnd(kTarvoProgram, {"help", tool});
        EXPECT_NE(help.out.find("--json"), std::string::npos);
        EXPECT_NE(help.out.find("UTC"), std::string::npos);
    }
    // The help of talk has to show the value 0 for --seconds, which no other tool's help is
    // checked for.
    const Finished talk = RunToEnd(kTarvoProgram, {"help", "talk"});
    EXPECT_NE(talk.out.find("--seconds 0"), std::string::npos) << talk.out;
}

}  // namespace
