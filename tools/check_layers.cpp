// check_layers: the build's rule that arrows between modules point one way.
//
//     check_layers <module graph> <source root>
//
// The module graph is the file the build writes (zv_write_module_graph in cmake/zelvo.cmake), one line per node:
//     zv_<name> dirs <folder>... deps <zv_module>...     a module: every .h and .cpp file in its folders
//     <program> files <file>... deps <zv_module>...      a program: its own sources, outside every module's folders
//     unchecked <file>...                                sources that no node owns, each named with its reason
// with folders and files relative to the source root. Rules, each violation printed on a line of its own:
//   - a module or program includes only headers of itself and of the modules it links, directly or through them.
//     A quoted include ("dir/file.h") is always one of ours; one in angle brackets (<dir/file.h>) is when its
//     first folder is a folder of the source root, and is then checked the same way;
//   - every .h and .cpp file under the source root belongs to a node, or is on the unchecked list; every file a
//     program or the list names exists;
//   - the link graph has no cycle.
// Exit status: 0 when the rules hold, 1 on a violation, 2 on unusable input.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Module {
    std::vector<std::string> dirs; // a module's folders
    std::vector<std::string> files; // a program's sources
    std::vector<std::string> deps;
};

using Graph = std::map<std::string, Module>;

// The word that opens the line of the unchecked sources instead of a node's name.
constexpr std::string_view kUnchecked = "unchecked";

bool read_graph(const fs::path& file, Graph& graph, std::vector<std::string>& unchecked)
{
    std::ifstream in(file);
    if (!in) {
        std::cerr << "check_layers: cannot read " << file << "\n";
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        if (!(words >> name))
            continue;
        std::string word;
        if (name == kUnchecked) {
            while (words >> word)
                unchecked.push_back(word);
            continue;
        }
        Module module;
        std::vector<std::string>* into = nullptr;
        while (words >> word) {
            if (word == "dirs")
                into = &module.dirs;
            else if (word == "files")
                into = &module.files;
            else if (word == "deps")
                into = &module.deps;
            else if (into)
                into->push_back(word);
        }
        if (graph.count(name)) {
            std::cerr << "check_layers: module " << name << " is declared twice\n";
            return false;
        }
        graph[name] = std::move(module);
    }
    return true;
}

// Every module a module links, itself excluded, following the links of the linked modules.
std::set<std::string> linked_closure(const Graph& graph, const std::string& name)
{
    std::set<std::string> seen;
    std::vector<std::string> todo { name };
    while (!todo.empty()) {
        auto current = todo.back();
        todo.pop_back();
        auto it = graph.find(current);
        if (it == graph.end())
            continue;
        for (const auto& dep : it->second.deps)
            if (seen.insert(dep).second)
                todo.push_back(dep);
    }
    seen.erase(name);
    return seen;
}

// Each cycle found by a depth-first walk, as "zv_a -> zv_b -> zv_a".
std::vector<std::string> find_cycles(const Graph& graph)
{
    enum class Mark { None, Open, Done };
    std::map<std::string, Mark> marks;
    std::vector<std::string> path;
    std::vector<std::string> cycles;
    std::function<void(const std::string&)> visit = [&](const std::string& name) {
        marks[name] = Mark::Open;
        path.push_back(name);
        auto it = graph.find(name);
        if (it != graph.end()) {
            for (const auto& dep : it->second.deps) {
                if (marks[dep] == Mark::Open) {
                    auto start = std::find(path.begin(), path.end(), dep);
                    std::string text;
                    for (auto p = start; p != path.end(); ++p)
                        text += *p + " -> ";
                    cycles.push_back(text + dep);
                } else if (marks[dep] == Mark::None) {
                    visit(dep);
                }
            }
        }
        path.pop_back();
        marks[name] = Mark::Done;
    };
    for (const auto& [name, module] : graph)
        if (marks[name] == Mark::None)
            visit(name);
    return cycles;
}

// An include line's target as written, and whether it is one of ours: quoted always, in angle brackets when its
// first folder is a folder of the source root (<vector> or <boost/asio.hpp> is not).
struct Include {
    fs::path path;
    std::string written; // "dir/file.h" or <dir/file.h>
};

std::optional<Include> our_include(const std::string& line, const fs::path& root)
{
    static const std::regex include_line(R"re(^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>))re");
    std::smatch match;
    if (!std::regex_search(line, match, include_line))
        return std::nullopt;
    if (match[1].matched)
        return Include { match[1].str(), "\"" + match[1].str() + "\"" };
    fs::path path = match[2].str();
    if (!path.has_parent_path())
        return std::nullopt;
    std::error_code error;
    if (!fs::is_directory(root / *path.begin(), error))
        return std::nullopt;
    return Include { path, "<" + match[2].str() + ">" };
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: check_layers <module graph> <source root>\n";
        return 2;
    }
    Graph graph;
    std::vector<std::string> unchecked_list;
    if (!read_graph(argv[1], graph, unchecked_list))
        return 2;
    const fs::path root = argv[2];

    std::map<std::string, std::string> owner; // folder → module
    std::map<std::string, std::string> program_of; // file → program
    int violations = 0;
    for (const auto& [name, module] : graph) {
        for (const auto& dir : module.dirs) {
            if (auto [it, added] = owner.emplace(dir, name); !added) {
                std::cout << "folder " << dir << " belongs to both " << it->second << " and " << name << "\n";
                ++violations;
            }
        }
        for (const auto& file : module.files) {
            if (auto [it, added] = program_of.emplace(file, name); !added) {
                std::cout << "file " << file << " belongs to both " << it->second << " and " << name << "\n";
                ++violations;
            }
        }
        for (const auto& dep : module.deps) {
            if (!graph.count(dep)) {
                std::cout << name << " links " << dep << ", which is no module\n";
                ++violations;
            }
        }
    }
    // A named file that is gone, or that a node owns after all, is a stale entry: the lists stay short and true.
    auto folder_of = [](const std::string& file) { return fs::path(file).parent_path().generic_string(); };
    for (const auto& [file, program] : program_of) {
        if (!fs::is_regular_file(root / file)) {
            std::cout << program << " names " << file << ", which does not exist\n";
            ++violations;
        } else if (auto it = owner.find(folder_of(file)); it != owner.end()) {
            std::cout << "file " << file << " belongs to both " << it->second << " and " << program << "\n";
            ++violations;
        }
    }
    const std::set<std::string> unchecked(unchecked_list.begin(), unchecked_list.end());
    for (const auto& file : unchecked) {
        if (!fs::is_regular_file(root / file)) {
            std::cout << "the unchecked source " << file << " does not exist\n";
            ++violations;
        } else if (program_of.count(file) || owner.count(folder_of(file))) {
            std::cout << "the unchecked source " << file << " belongs to a module or program\n";
            ++violations;
        }
    }

    for (const auto& cycle : find_cycles(graph)) {
        std::cout << "library cycle: " << cycle << "\n";
        ++violations;
    }

    std::size_t checked = 0;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp"))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        auto where = file.lexically_relative(root).generic_string();
        auto dir = file.parent_path().lexically_relative(root).generic_string();
        std::string node;
        if (auto program = program_of.find(where); program != program_of.end()) {
            node = program->second;
        } else if (auto own = owner.find(dir); own != owner.end()) {
            node = own->second;
        } else {
            if (!unchecked.count(where)) {
                std::cout << where << ": belongs to no module or program and is not on the unchecked list\n";
                ++violations;
            }
            continue;
        }
        const auto allowed = linked_closure(graph, node);
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            auto include = our_include(line, root);
            if (!include)
                continue;
            ++checked;
            // A bare file name is a header beside the including file.
            auto included_dir = include->path.has_parent_path() ? include->path.parent_path().generic_string() : dir;
            auto target = owner.find(included_dir);
            if (target == owner.end()) {
                std::cout << where << ": includes " << include->written << ", which belongs to no module\n";
                ++violations;
            } else if (target->second != node && !allowed.count(target->second)) {
                std::cout << where << ": includes " << include->written << " of " << target->second << ", which "
                          << node << " does not link\n";
                ++violations;
            }
        }
    }

    if (violations != 0) {
        std::cout << violations << " layer violation(s)\n";
        return 1;
    }
    std::cout
        << graph.size() << " modules and programs, " << checked
        << " includes: no include outside the linked modules, no library cycle, no source that no module, program or "
        << "list names\n";
    return 0;
}
