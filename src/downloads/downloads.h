#pragma once
// The downloads of this run, as managed state. Created empty by the set-up routine; the main web view's download
// handling records into it.

#include "core/guarded.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::downloads {

struct DownloadRecord {
    std::string id;
    std::string path;
};

// Thread-safe: each operation is one short locked step.
class Downloads {
public:
    static constexpr std::string_view kStateName = "Downloads";

    // Adds a download after the ones recorded before.
    void record(DownloadRecord download)
    {
        m_records.with([&](std::vector<DownloadRecord>& records) { records.push_back(std::move(download)); });
    }

    // A copy of every download recorded so far, oldest first.
    std::vector<DownloadRecord> records() const
    {
        return m_records.with([](const std::vector<DownloadRecord>& records) { return records; });
    }

private:
    core::Guarded<std::vector<DownloadRecord>> m_records;
};

} // namespace zelvo::downloads
