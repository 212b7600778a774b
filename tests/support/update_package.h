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

// How a package stores its members' names and link targets.
enum class PackageFormat {
    // pax, written in a UTF-8 locale as a packager's tar writes it: a name that is not ASCII goes in a pax record as
    // UTF-8; one whose bytes are not UTF-8 goes as they are, the record hdrcharset=BINARY marking it so.
    Pax,
    // Pax without the hdrcharset=BINARY mark (and not compressed): every name of a pax record says it is UTF-8,
    // whatever its bytes, as in a package put together by hand.
    PaxUnmarked,
    // ustar: the bytes in the header's fields, no character set said.
    Ustar,
};

// Writes the members, in order and with their names as given, into a tar file, gzip-compressed unless `format` is
// PaxUnmarked.
void write_package(const std::filesystem::path& file, const std::vector<PackageMember>& members,
    PackageFormat format = PackageFormat::Pax);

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
