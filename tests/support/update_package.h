#pragma once
// Update packages for tests: .tar.gz files of chosen members (also ones no honest package holds) and minisign
// keys and signatures made by the real minisign program.

#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::test {

struct PackageMember {
    // Device: a character device (its numbers 1, 3); Fifo: a named pipe. No honest package holds either.
    enum class Kind { File, Folder, Symlink, Hardlink, Device, Fifo };
    std::string name;
    Kind kind { Kind::File };
    std::string content {}; // of a file
    std::string link {}; // the target of a link, as stored
    unsigned mode { 0644 };
};

// Writes the members, in order and with their names as given, into a gzip-compressed tar file.
void write_package(const std::filesystem::path& file, const std::vector<PackageMember>& members);

// A minisign key pair without a password, made in `folder` by `minisign -G`.
struct SigningKey {
    std::filesystem::path public_file;
    std::filesystem::path secret_file;

    static SigningKey make(const std::filesystem::path& folder);
    // The base64 of the public-key file: what the program is configured with.
    std::string public_base64() const;
    // Signs `file` with `minisign -S` (prehashed unless `legacy`) and returns the base64 of the .minisig file.
    std::string sign(const std::filesystem::path& file, bool legacy = false) const;
};

} // namespace zelvo::test
