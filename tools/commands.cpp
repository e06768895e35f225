/*
 * Joins the command tables of all families into the one list that the program works from, and
 * checks argument counts for them. The list is built on the first call of commands and then
 * shared, so references to it stay valid.
 */
#include "commands.h"

#include "families.h"

#include <algorithm>

namespace kestrelctl {

// With an empty synopsis the command takes no arguments and hi should be 0.
void arity(Args args, size_t lo, size_t hi, std::string_view synopsis) {
    if (args.size() > hi)
        throw UsageError(synopsis.empty()
                             ? std::string("too many arguments (takes none)")
                             : "too many arguments (expects " + std::string(synopsis) + ")");
    if (args.size() < lo) throw UsageError("expects " + std::string(synopsis));
}

const std::vector<Command>& commands() {
    static const std::vector<Command> all = [] {
        std::vector<Command> c;
        for (auto&& family :
             {reader_commands(), h4150_word_commands(), h4150_area_commands(),
              em4469_h4100_commands(), eeprom_commands(), watch_commands(), ports_commands()})
            c.insert(c.end(), family.begin(), family.end());
        // The help lists a family's commands together (the watches join
        // their tag's family), in the order each family first appears.
        std::vector<Command> grouped;
        // The first command of a family not yet in grouped pulls in all of that family. Families
        // in the order A, B, A come out as A, A, B, and no command is added twice.
        for (const Command& first : c)
            if (std::none_of(grouped.begin(), grouped.end(),
                             [&](const Command& g) { return g.family == first.family; }))
                for (const Command& same : c)
                    if (same.family == first.family) grouped.push_back(same);
        return grouped;
    }();
    return all;
}

} // namespace kestrelctl
