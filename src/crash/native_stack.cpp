/*
 * Captures native stacks and describes the loaded ELF modules for panic events. loaded_modules
 * walks program headers with dl_iterate_phdr into LoadedModule records holding load range, path
 * and GNU build id. current_stack takes up to 256 return addresses. stack_frames turns addresses
 * into frame JSON, outermost first. It resolves symbols through the module loaded in this process
 * that matches the given one by build id or path, then maps the symbol address back to the given
 * module's base. debug_images lists the same modules as symbolic images with a debug id derived
 * from the build id.
 */
#include "crash/native_stack.h"

#include "core/build_info.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

namespace zelvo::crash {

namespace {

// Two lower-case digits per byte, so {0xAB, 0x01} gives "ab01".
std::string to_hex(const unsigned char* bytes, std::size_t count)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0f]);
    }
    return text;
}

// The GNU build id from the notes of one PT_NOTE segment, or "".
std::string build_id_in_notes(const unsigned char* notes, std::size_t size, std::size_t alignment)
{
    // Rounds up to the alignment, which is 4 or 8. With 4, a name size of 4 ("GNU" plus its
    // terminator) stays 4, and a size of 5 becomes 8.
    auto pad = [&](std::size_t n) { return (n + alignment - 1) & ~(alignment - 1); };
    std::size_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        std::memcpy(&header, notes + offset, sizeof header);
        const std::size_t name_at = offset + sizeof header;
        const std::size_t desc_at = name_at + pad(header.n_namesz);
        const std::size_t next = desc_at + pad(header.n_descsz);
        // A descriptor running past the segment, or a next offset that does not advance because of
        // wrap-around, ends the scan with "" rather than reading beyond the notes.
        if (desc_at + header.n_descsz > size || next <= offset)
            return {};
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(notes + name_at, "GNU", 4) == 0)
            return to_hex(notes + desc_at, header.n_descsz);
        offset = next;
    }
    return {};
}

std::string main_program_path()
{
    std::array<char, 4096> buffer {};
    // readlink writes no terminator, so the returned length is used. On failure the path stays "".
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : std::string();
}

int collect_module(dl_phdr_info* info, std::size_t, void* data) noexcept
{
    // Called from C for each module. Exceptions are caught so none crosses back into
    // dl_iterate_phdr, and returning 0 keeps the iteration going.
    auto& modules = *static_cast<std::vector<LoadedModule>*>(data);
    try {
        std::uintptr_t low = UINTPTR_MAX;
        std::uintptr_t high = 0;
        std::string build_id;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
            const auto& segment = info->dlpi_phdr[i];
            if (segment.p_type == PT_LOAD) {
                // The range spans all PT_LOAD segments. Segments at 0x0 (memsz 0x1000) and 0x2000
                // (memsz 0x500) give low 0 and high 0x2500, so size is 0x2500.
                low = std::min<std::uintptr_t>(low, segment.p_vaddr);
                high = std::max<std::uintptr_t>(high, segment.p_vaddr + segment.p_memsz);
            } else if (segment.p_type == PT_NOTE && build_id.empty()) {
                const auto* notes = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
                // Notes are read at their load address. Once a build id is found, later PT_NOTE
                // segments are skipped.
                build_id = build_id_in_notes(notes, segment.p_memsz, segment.p_align == 8 ? 8 : 4);
            }
        }
        // A module with no PT_LOAD segment keeps low at UINTPTR_MAX and is not listed.
        if (low >= high)
            return 0;
        LoadedModule module;
        module.base = info->dlpi_addr + low;
        module.size = high - low;
        // The first module the iteration yields is taken as the main program. When it has no name,
        // its path comes from /proc/self/exe.
        module.main_program = modules.empty();
        module.build_id = std::move(build_id);
        module.path = info->dlpi_name ? info->dlpi_name : "";
        if (module.main_program && module.path.empty())
            module.path = main_program_path();
        modules.push_back(std::move(module));
    } catch (...) {
        // Out of memory: the list stays as far as it got.
    }
    return 0;
}

const LoadedModule* module_containing(const std::vector<LoadedModule>& modules, std::uintptr_t address)
{
    for (const auto& module : modules) {
        // Comparing the difference with size avoids overflowing base + size.
        if (address >= module.base && address - module.base < module.size)
            return &module;
    }
    return nullptr;
}

// This process's copy of a module of the process the addresses came from.
const LoadedModule* local_copy(const std::vector<LoadedModule>& here, const LoadedModule& there)
{
    for (const auto& module : here) {
        // A module with a build id must match it exactly. A module without one matches only a
        // local module that also has none and the same path.
        if (!there.build_id.empty() ? module.build_id == there.build_id
                                    : module.build_id.empty() && module.path == there.path)
            return &module;
    }
    return nullptr;
}

// A 16-byte debug id from a build id, as the protocol expects for ELF: the first three fields of the GUID are
// read as little-endian numbers.
std::string debug_id_of(const std::string& build_id_hex)
{
    std::array<unsigned char, 16> bytes {};
    // Reads up to 16 bytes from hex pairs. A shorter id leaves zero bytes; a longer one is cut.
    // "0102…10" becomes "04030201-0605-0807-090a-0b0c0d0e0f10".
    for (std::size_t i = 0; i < bytes.size() && 2 * i + 1 < build_id_hex.size(); ++i)
        bytes[i] = static_cast<unsigned char>(std::strtoul(build_id_hex.substr(2 * i, 2).c_str(), nullptr, 16));
    std::reverse(bytes.begin(), bytes.begin() + 4);
    std::reverse(bytes.begin() + 4, bytes.begin() + 6);
    std::reverse(bytes.begin() + 6, bytes.begin() + 8);
    const std::string hex = to_hex(bytes.data(), bytes.size());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-"
        + hex.substr(20);
}

} // namespace

std::string hex_address(std::uintptr_t address)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    // No padding, and always at least one digit: 0 gives "0x0" and 0x7f00 gives "0x7f00".
    do {
        text.insert(text.begin(), digits[address & 0x0f]);
        address >>= 4;
    } while (address != 0);
    return "0x" + text;
}

std::string demangle(const char* name)
{
    if (!name)
        return {};
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    // A name that does not demangle, such as "main", is returned unchanged.
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::vector<LoadedModule> loaded_modules()
{
    std::vector<LoadedModule> modules;
    dl_iterate_phdr(&collect_module, &modules);
    return modules;
}

std::vector<std::uintptr_t> current_stack()
{
    std::array<void*, 256> frames {};
    const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
    std::vector<std::uintptr_t> addresses;
    addresses.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i)
        addresses.push_back(reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]));
    return addresses;
}

core::Json stack_frames(
    const std::vector<std::uintptr_t>& innermost_first, const std::vector<LoadedModule>& modules, bool first_is_exact)
{
    const auto here = loaded_modules();
    core::Json frames = core::Json::array();
    // Walks the innermost-first input backwards, so the JSON lists the outermost frame first.
    // Index 0 is still the innermost frame.
    for (std::size_t i = innermost_first.size(); i-- > 0;) {
        const std::uintptr_t address = innermost_first[i];
        core::Json frame = core::Json::object();
        frame["instruction_addr"] = hex_address(address);
        const LoadedModule* module = module_containing(modules, address);
        if (module) {
            frame["package"] = module->path;
            frame["image_addr"] = hex_address(module->base);
            frame["in_app"] = module->main_program;
            if (const LoadedModule* local = local_copy(here, *module)) {
                // A return address points after the call; the call itself may be the last instruction of the
                // function, so the symbol is looked up one byte earlier.
                const std::uintptr_t offset = address - module->base - ((i == 0 && first_is_exact) ? 0 : 1);
                Dl_info info {};
                if (::dladdr(reinterpret_cast<void*>(local->base + offset), &info) != 0 && info.dli_sname) {
                    frame["function"] = demangle(info.dli_sname);
                    frame["symbol"] = info.dli_sname;
                    const auto symbol = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
                    // Maps the local symbol address into the given module. Local symbol 0x7010
                    // with local base 0x7000 and module base 0x4000 gives 0x4010.
                    if (symbol >= local->base)
                        frame["symbol_addr"] = hex_address(symbol - local->base + module->base);
                }
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

// One image per module. code_file carries the full path, which trim_debug_image later shortens.
// debug_id and code_id are set only when a build id was found.
core::Json debug_images(const std::vector<LoadedModule>& modules)
{
    core::Json images = core::Json::array();
    for (const auto& module : modules) {
        core::Json image = core::Json::object();
        image["type"] = "symbolic";
        image["code_file"] = module.path;
        image["image_addr"] = hex_address(module.base);
        image["image_size"] = module.size;
        image["arch"] = build::kArch;
        if (!module.build_id.empty()) {
            image["debug_id"] = debug_id_of(module.build_id);
            image["code_id"] = module.build_id;
        }
        images.push_back(std::move(image));
    }
    return images;
}

} // namespace zelvo::crash
