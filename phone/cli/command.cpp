/*
 * Builds a CLI11 validator that rewrites a value matching one of names to that name; an empty
 * return accepts it, anything else is the error.
 */
#include "command.h"

#include <fmt/format.h>

#include "names.h"

namespace phone {

CLI::Validator OneOf(std::vector<std::string> names) {
    return CLI::Validator(
        [names](std::string &value) -> std::string {
            if (const auto name = MatchName(value, names)) {
                value = *name;
                return "";
            }
            return fmt::format("\"{}\" is none of {}{}", value, ListNames(names), Suggestion(value, names));
        },
        "");
}

}  // namespace phone
