/*
 * Builds update packages for tests. write_package writes tar files through libarchive, switching
 * the calling thread to a UTF-8 locale while it writes. For PaxUnmarked, it then rewrites the
 * file's bytes to strip the character-set marks. SigningKey runs /usr/bin/minisign as a child
 * process to make key pairs and signatures, and reads the files it writes back as base64. run
 * fails the test with the child's stderr when minisign exits non-zero.
 */
#include "support/update_package.h"

#include "core/crypto.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <sstream>

#include <locale.h>

namespace zelvo::test {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void run(std::vector<std::string> argv, const fs::path& folder)
{
    auto command = argv.front();
    // minisign's stderr goes to a file in `folder`, which each run overwrites. Its input is
    // closed, so it never waits for input.
    ChildProcess child(std::move(argv), {}, folder / "minisign.stderr");
    child.close_input();
    ASSERT_EQ(child.wait(), 0) << command << ": " << child.stderr_text();
}

} // namespace

void write_package(const fs::path& file, const std::vector<PackageMember>& members, PackageFormat format)
{
    // The test runs in the C locale, in which libarchive's pax writer cannot turn a name into UTF-8.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    // The locale is made once per process and reused. If it cannot be made, the assertion returns
    // before the thread's locale is touched.
    ASSERT_NE(utf8, static_cast<locale_t>(nullptr));
    // uselocale changes only this thread's locale; the previous one is put back once the archive
    // is freed.
    locale_t previous = uselocale(utf8);
    archive* writer = archive_write_new();
    // PaxUnmarked stays uncompressed so that the marks can be found in the raw bytes below; Pax
    // and Ustar are gzip-compressed.
    if (format == PackageFormat::PaxUnmarked)
        archive_write_add_filter_none(writer);
    else
        archive_write_add_filter_gzip(writer);
    if (format == PackageFormat::Ustar)
        archive_write_set_format_ustar(writer);
    else
        archive_write_set_format_pax_restricted(writer);
    // A failed open only records a failure, so the members are still attempted.
    EXPECT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK) << archive_error_string(writer);
    for (const auto& member : members) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, member.name.c_str());
        archive_entry_set_perm(entry, member.mode);
        switch (member.kind) {
        case PackageMember::Kind::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            // Only a regular file gets a size; a hard link is written as a regular entry of size
            // 0, with no data.
            archive_entry_set_size(entry, static_cast<la_int64_t>(member.content.size()));
            break;
        case PackageMember::Kind::Folder:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case PackageMember::Kind::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, member.link.c_str());
            break;
        case PackageMember::Kind::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, member.link.c_str());
            break;
        case PackageMember::Kind::Device:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdevmajor(entry, 1);
            archive_entry_set_rdevminor(entry, 3);
            break;
        case PackageMember::Kind::Fifo:
            archive_entry_set_filetype(entry, AE_IFIFO);
            break;
        }
        // A warning: the pax writer marks a name that is not UTF-8 as bytes.
        EXPECT_GE(archive_write_header(writer, entry), ARCHIVE_WARN) << archive_error_string(writer);
        // An empty file gets its header only; data is written for no other kind.
        if (member.kind == PackageMember::Kind::File && !member.content.empty())
            archive_write_data(writer, member.content.data(), member.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(writer);
    archive_write_free(writer);
    uselocale(previous);
    if (format != PackageFormat::PaxUnmarked)
        return;
    // Each mark becomes a comment record of the same length, which the readers pass over.
    auto bytes = read_file(file);
    // "hdrcharset=BINARY" and "comment=zzzzzzzzz" are both 17 bytes, so each pax record keeps the
    // length its prefix states, and the tar blocks keep their size.
    const std::string mark = "hdrcharset=BINARY";
    // The search resumes at the replaced spot, which no longer matches, so each mark is replaced
    // once.
    for (auto at = bytes.find(mark); at != std::string::npos; at = bytes.find(mark, at))
        bytes.replace(at, mark.size(), "comment=zzzzzzzzz");
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

SigningKey SigningKey::make(const fs::path& folder)
{
    fs::create_directories(folder);
    SigningKey key { folder / "zelvo.pub", folder / "zelvo.key" };
    // minisign writes the key id in the comment without leading zeros, so one key in 16 has a shorter file than the
    // 152 base64 characters the program's configuration holds: such a key is made again.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // -f lets each attempt overwrite the previous pair. After 20 short keys, the last one is
        // still returned, and the check below records the failure.
        run({ "/usr/bin/minisign", "-G", "-W", "-f", "-p", key.public_file.string(), "-s", key.secret_file.string() },
            folder);
        if (key.public_base64().size() == 152)
            break;
    }
    EXPECT_EQ(key.public_base64().size(), 152u);
    return key;
}

std::string SigningKey::public_base64() const
{
    // Encodes the whole public-key file, its comment line included, not only the key.
    return core::base64_encode(read_file(public_file));
}

std::string SigningKey::sign(const fs::path& file, bool legacy) const
{
    // For example, "pkg.tar.gz" is signed into "pkg.tar.gz.minisig" beside it, replacing any
    // earlier signature; -t sets the trusted comment.
    auto signature = fs::path(file.string() + ".minisig");
    std::vector<std::string> argv { "/usr/bin/minisign", "-S", "-s", secret_file.string(), "-m", file.string(), "-x",
        signature.string(), "-t", "Zelvo test package" };
    if (legacy)
        argv.push_back("-l");
    run(std::move(argv), secret_file.parent_path());
    return core::base64_encode(read_file(signature));
}

} // namespace zelvo::test
