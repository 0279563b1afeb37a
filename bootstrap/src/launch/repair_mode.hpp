#pragma once
// The "--repair" mode: the installed version of a target checked file by file and brought back by
// fetching only what is damaged (update/repair), with a line for each damaged, missing or unexpected file
// and a summary.

#include "launch/client.hpp"
#include "launch/options.hpp"
#include "update/repair.hpp"

namespace velkin {

// The release server, as launches talk to it.
RepairServices release_server_repair_services();

// Repairs the installation below the install root (found as launches find it, but never created) and
// returns the exit status: 0 when the installation is whole at the end, 1 when nothing of the channel is
// installed, the server's manifest cannot be used, or something stays damaged.
int run_repair_mode(const RepairMode& mode, const RepairServices& services = release_server_repair_services(),
                    ConsoleStreams console = {});

// The line that reports one finding; `version` is the version checked. Texts from the disk and the server
// never reach the terminal as control characters.
std::string finding_line(const Finding& finding, std::string_view version);

// "3 files repaired, 1.2 MB fetched", or "nothing to repair, 0.0 MB fetched" when the installation was
// found whole.
std::string repair_summary(const RepairOutcome& outcome);

}  // namespace velkin
