#pragma once
// The downloads of this run, as managed state. Created empty by the set-up routine; the main web view's download
// handling records into it.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zelvo::downloads {

struct DownloadRecord {
    std::string id;
    std::string path;
};

struct Downloads {
    static constexpr std::string_view kStateName = "Downloads";

    std::mutex mutex;
    std::vector<DownloadRecord> records;
};

} // namespace zelvo::downloads
