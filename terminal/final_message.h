#pragma once
// The lines that end an update on the terminal, made from its Result: the same for update and
// for each adapter of update --all.
#include "program/update_exit_status.h"
#include "update/update_outcome.h"

#include <cstdint>
#include <string>
#include <vector>

struct FinalLine {
    bool error;        // standard error rather than standard output
    std::string shown; // in the user's language, with text from outside escaped
};

// None for a load that failed (its error line said everything).
std::vector<FinalLine> FinalLines(const UpdateOutcome& outcome, std::uint32_t adapter);
