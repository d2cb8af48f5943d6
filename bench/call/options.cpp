/*
 * Lays the command line over the defaults of Options, taking the first argument as the mode
 * whatever it says.
 */
#include "call/options.h"

#include <cstdlib>

namespace callbench {

Options parse(int argc, char** argv)
{
    Options o;
    if (argc > 1)
        o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--valgrind-a") {
            o.valgrindA = true;
            continue;
        }
        if (a == "--timeline") {
            o.timeline = true;
            continue;
        }
        // A last option without its value ends the parse and keeps its default.
        if (i + 1 >= argc)
            break;
        // Taken before the name is checked, so an unknown option uses up the word after it too.
        std::string v = argv[++i];
        if (a == "--out")
            o.out = v;
        else if (a == "--seconds")
            o.seconds = atof(v.c_str());
        else if (a == "--skew")
            o.skew = atof(v.c_str());
        else if (a == "--outages")
            o.outages = atoi(v.c_str());
        else if (a == "--profile")
            o.profile = v;
        else if (a == "--card")
            o.card = v;
    }
    return o;
}

}  // namespace callbench
