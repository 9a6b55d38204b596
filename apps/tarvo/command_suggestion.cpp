/*
 * Looks at the first word of the command line before the parser does. Options and known
 * subcommands pass through as -1; help requests and unknown words are answered here and give an
 * exit status. Both kinds of unknown name get their suggestion from the same edit-distance search
 * over the application's subcommands.
 */
#include "command_suggestion.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Edits from `a` to `b`: a letter inserted, removed, changed, or two neighbours swapped
// ("tlak" is one edit from "talk").
size_t EditDistance(const std::string& a, const std::string& b) {
    // d[i][j] is the distance between the first i letters of a and the first j of b; row and
    // column 0 stand for the empty prefix.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1,
                                d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
            // For "tlak" and "talk" at i = 3, j = 3 the pairs "la" and "al" cross over, so d[1][1]
            // + 1 = 1 replaces the 2 that two changes would cost.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::string NearestCommand(const CLI::App& app, const std::string& word) {
    std::string best;
    // One above the allowed 2 edits. The strict comparison below also keeps the first of several
    // equally near names.
    size_t bestDistance = 3;
    // An empty filter makes CLI11 return all subcommands; the call without an argument would
    // return just the parsed ones, and parsing has not happened yet.
    for (const CLI::App* sub : app.get_subcommands({})) {
        const size_t distance = EditDistance(word, sub->get_name());
        if (distance < bestDistance) {
            bestDistance = distance;
            best = sub->get_name();
        }
    }
    return best;
}

int HandleHelpAndMistypes(CLI::App& app, int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') {
        return -1;
    }
    const std::string word = argv[1];
    if (word == "help") {
        if (argc == 2) {
            std::fputs(app.help().c_str(), stdout);
            return 0;
        }
        const std::string name = argv[2];
        for (const CLI::App* sub : app.get_subcommands({})) {
            if (sub->get_name() == name) {
                std::fputs(sub->help().c_str(), stdout);
                return 0;
            }
        }
        const std::string nearest = NearestCommand(app, name);
        std::fprintf(stderr, "tarvo help: no command \"%s\"%s (see tarvo --help)\n", name.c_str(),
                     nearest.empty() ? "" : ("; did you mean \"" + nearest + "\"?").c_str());
        return 2;
    }
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name() == word) {
            return -1;
        }
    }
    const std::string nearest = NearestCommand(app, word);
    std::fprintf(stderr, "tarvo: no command \"%s\"%s (see tarvo --help)\n", word.c_str(),
                 nearest.empty() ? "" : ("; did you mean \"" + nearest + "\"?").c_str());
    return 2;
}
