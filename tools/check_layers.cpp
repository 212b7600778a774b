// check_layers: the build's rule that arrows between modules point one way.
//
//     check_layers <module graph> <source root>
//
// The module graph is the file the build writes (zv_write_module_graph in cmake/zelvo.cmake), one line per module:
//     zv_<name> dirs <folder>... deps <zv_module>...
// with folders relative to the source root. Every .h and .cpp file in a module's folder belongs to that module.
// Two rules, each violation printed on a line of its own:
//   - a module includes ("#include "dir/file.h"") only headers of itself and of the modules it links, directly or
//     through them;
//   - the link graph has no cycle.
// Files in folders no module owns (the programs' entry points, the web-process extension) are not checked.
// Exit status: 0 when both rules hold, 1 on a violation, 2 on unusable input.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Module {
    std::vector<std::string> dirs;
    std::vector<std::string> deps;
};

using Graph = std::map<std::string, Module>;

bool read_graph(const fs::path& file, Graph& graph)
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
        Module module;
        std::string word;
        std::vector<std::string>* into = nullptr;
        while (words >> word) {
            if (word == "dirs")
                into = &module.dirs;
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

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: check_layers <module graph> <source root>\n";
        return 2;
    }
    Graph graph;
    if (!read_graph(argv[1], graph))
        return 2;
    const fs::path root = argv[2];

    std::map<std::string, std::string> owner; // folder → module
    int violations = 0;
    for (const auto& [name, module] : graph) {
        for (const auto& dir : module.dirs) {
            if (auto [it, added] = owner.emplace(dir, name); !added) {
                std::cout << "folder " << dir << " belongs to both " << it->second << " and " << name << "\n";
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

    for (const auto& cycle : find_cycles(graph)) {
        std::cout << "library cycle: " << cycle << "\n";
        ++violations;
    }

    const std::regex include_line(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::size_t checked = 0;
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp"))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        auto dir = file.parent_path().lexically_relative(root).generic_string();
        auto own = owner.find(dir);
        if (own == owner.end())
            continue;
        const auto& module = own->second;
        const auto allowed = linked_closure(graph, module);
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            std::smatch match;
            if (!std::regex_search(line, match, include_line))
                continue;
            ++checked;
            fs::path included = match[1].str();
            // A bare file name is a header beside the including file.
            auto included_dir = included.has_parent_path() ? included.parent_path().generic_string() : dir;
            auto target = owner.find(included_dir);
            auto where = file.lexically_relative(root).generic_string();
            if (target == owner.end()) {
                std::cout << where << ": includes \"" << included.generic_string()
                          << "\", which belongs to no module\n";
                ++violations;
            } else if (target->second != module && !allowed.count(target->second)) {
                std::cout << where << ": includes \"" << included.generic_string() << "\" of " << target->second
                          << ", which " << module << " does not link\n";
                ++violations;
            }
        }
    }

    if (violations != 0) {
        std::cout << violations << " layer violation(s)\n";
        return 1;
    }
    std::cout << graph.size() << " modules, " << checked << " includes: no include outside the linked modules, no "
              << "library cycle\n";
    return 0;
}
