// Checking the signature of a 200 MB update package: the updater's own check (the signature text as a manifest
// carries it parsed, the package's bytes hashed as they come, the signatures verified against the configured key)
// against `minisign -V` on the same file, signature and key. Each iteration runs both, one after the other and
// taking turns at going first, so that the two sides meet the same machine load and the same page cache; the counters
// give each side's mean time and their ratio (ours / minisign's). The package is pseudo-random bytes made once per run
// in a temporary folder, signed by a fresh key with `minisign -S` (prehashed, as packages are signed). Run:
// build/<preset>/bench/update_signature_bench Goal: ratio at most 1.1.

#include "core/crypto.h"
#include "updater/signature.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kMinisign = "/usr/bin/minisign";
constexpr std::uint64_t kPackageBytes = 200ull * 1000 * 1000;
// The size of the pieces the package is hashed in: what the HTTP client hands the download per write.
constexpr std::size_t kChunkBytes = 16 * 1024;

// Runs `argv` with standard output and error discarded; its exit status, or -1 when it could not start.
int run(std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int started = posix_spawn(&pid, args.front(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The signed package, its key and signature, in a temporary folder removed at the end of the run.
struct SignedPackage {
    fs::path folder;
    fs::path package;
    fs::path public_file;
    fs::path signature_file;
    // As the program is configured with them and a manifest carries them: base64 of the whole files.
    std::string public_base64;
    std::string signature_base64;
    std::string error;

    SignedPackage()
    {
        std::string pattern = (fs::temp_directory_path() / "zelvo-signature-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            error = "could not make a temporary folder";
            return;
        }
        folder = pattern;
        package = folder / "zelvo.tar.gz";
        public_file = folder / "zelvo.pub";
        signature_file = folder / "zelvo.tar.gz.minisig";
        auto secret_file = folder / "zelvo.key";

        std::ofstream out(package, std::ios::binary);
        std::vector<std::uint64_t> block(1 << 17);
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (std::uint64_t written = 0; written < kPackageBytes;) {
            for (auto& word : block) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                word = x;
            }
            auto size = std::min<std::uint64_t>(block.size() * sizeof(std::uint64_t), kPackageBytes - written);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
            written += size;
        }
        out.close();
        if (!out) {
            error = "could not write the package";
            return;
        }

        // minisign writes the key id in the comment without leading zeros; the program takes only the full 152
        // characters, so such a key is made again.
        for (int attempt = 0; attempt < 20 && public_base64.size() != 152; ++attempt) {
            if (run({ kMinisign, "-G", "-W", "-f", "-p", public_file.string(), "-s", secret_file.string() }) != 0) {
                error = std::string("could not run ") + kMinisign + " -G";
                return;
            }
            public_base64 = zelvo::core::base64_encode(read_file(public_file));
        }
        if (run({ kMinisign, "-S", "-s", secret_file.string(), "-m", package.string(), "-x", signature_file.string(),
                "-t", "Zelvo benchmark package" })
            != 0) {
            error = std::string("could not run ") + kMinisign + " -S";
            return;
        }
        signature_base64 = zelvo::core::base64_encode(read_file(signature_file));
    }

    ~SignedPackage()
    {
        std::error_code ignored;
        if (!folder.empty())
            fs::remove_all(folder, ignored);
    }
};

// The updater's check of the package: the error text, or nothing when the signature holds.
std::optional<std::string> check_ours(const SignedPackage& signed_package)
{
    auto key = zelvo::updater::parse_minisign_public_key(signed_package.public_base64);
    if (!key)
        return key.error().text();
    auto signature = zelvo::updater::parse_minisign_signature(signed_package.signature_base64);
    if (!signature)
        return signature.error().text();
    zelvo::updater::SignatureCheck check;
    int fd = open(signed_package.package.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "could not open the package";
    std::array<char, kChunkBytes> chunk {};
    ssize_t got = 0;
    while ((got = read(fd, chunk.data(), chunk.size())) > 0)
        check.update(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
    close(fd);
    if (got < 0)
        return "could not read the package";
    if (auto verified = check.verify(*signature, *key); !verified)
        return verified.error().text();
    return std::nullopt;
}

void BM_CheckPackageSignature200MB(benchmark::State& state)
{
    static SignedPackage signed_package;
    if (!signed_package.error.empty()) {
        state.SkipWithError(signed_package.error.c_str());
        return;
    }
    double ours_seconds = 0;
    double minisign_seconds = 0;
    bool ours_first = true;
    auto time_ours = [&]() -> bool {
        auto start = Clock::now();
        auto failed = check_ours(signed_package);
        ours_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (failed)
            state.SkipWithError(("our check failed: " + *failed).c_str());
        return !failed;
    };
    auto time_minisign = [&]() -> bool {
        auto start = Clock::now();
        int status = run({ kMinisign, "-V", "-q", "-p", signed_package.public_file.string(), "-x",
            signed_package.signature_file.string(), "-m", signed_package.package.string() });
        minisign_seconds += std::chrono::duration<double>(Clock::now() - start).count();
        if (status != 0)
            state.SkipWithError("minisign -V failed");
        return status == 0;
    };
    for (auto _ : state) {
        // The sides take turns at going first.
        bool done = ours_first ? time_ours() && time_minisign() : time_minisign() && time_ours();
        if (!done)
            return;
        ours_first = !ours_first;
    }
    auto iterations = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = 1000 * ours_seconds / iterations;
    state.counters["minisign_ms"] = 1000 * minisign_seconds / iterations;
    state.counters["ratio"] = ours_seconds / minisign_seconds;
}
// Both sides in every iteration, taking turns at going first; the page cache is warm after the package was written
// and signed.
BENCHMARK(BM_CheckPackageSignature200MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

} // namespace

BENCHMARK_MAIN();
