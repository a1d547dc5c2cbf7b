/*
 * Finds an argument by id; the pointer aims into `args`.
 */
#include "main/arg_matches.h"

namespace cli {

const MatchedArg* ArgMatches::find(std::string_view id) const {
    auto it = args.find(id);
    return it == args.end() ? nullptr : &it->second;
}

}  // namespace cli
