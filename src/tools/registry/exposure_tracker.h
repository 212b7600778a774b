#pragma once
// The in-memory records of what tools have read outside conversations: the session's record, the records of
// scheduled runs, the links seen in results and the link-exemption counters. The registry holds one behind its own
// lock; the exposure rules (tools/exposure) read and change it. The connector set build empties it.

#include "tools/registry/connector_state.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>

namespace zelvo::tools {

struct ExposureTracker {
    Exposure session;
    std::map<std::string, Exposure> runs; // by run id, at most 64
    std::deque<std::string> run_order; // run ids in order of first use, oldest first
    std::set<std::string> links; // "{scope key}\n{url}", at most 10,000
    std::deque<std::string> link_order; // the same texts in order of insertion, oldest first
    std::map<std::string, std::uint32_t> exemptions; // per scope key, never lowered while the tracker lives
};

} // namespace zelvo::tools
