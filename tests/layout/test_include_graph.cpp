// Every #include of ours against the folder graph of CONTRIBUTING's layout,
// so a header from a floor above (or a widget header in the engine or the
// network layer) fails the suite at once, not only a link.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The folders each folder may include besides itself.
const std::map<std::string, std::set<std::string>> MAY_INCLUDE = {
    {"net", {}},
    {"app", {}},
    {"account", {"app", "net"}},
    {"engine", {"app", "account", "net"}},
    {"subtitles", {"app", "account", "net"}},
    {"ui", {"app", "account", "engine", "subtitles", "net"}},
    {"program", {"app", "account", "engine", "subtitles", "ui", "net", "standin"}},
    {"standin", {"net"}},
    {"server", {"net"}},
};

// Single files that a folder borrows from another, named one by one: the
// Qt-free pieces the server shares with the app until they have a library
// of their own.
const std::set<std::pair<std::string, std::string>> BORROWED = {
    {"server", "app/languages.h"},
    {"server", "engine/chat_request.h"},
};

// Folders that never include a Qt Widgets header.
const std::set<std::string> WIDGET_FREE = {"net", "engine", "server", "standin"};

struct Include {
    std::string file;  // as written between the quotes or brackets
    bool quoted = true;
};

struct Violation {
    std::string where;  // folder/file:line
    std::string include;
};

// What `folder`'s file may not include among `includes`; `widgets` holds the
// names of the Qt Widgets headers.
std::vector<std::string> refused(const std::string& folder, const std::vector<Include>& includes,
                                 const std::set<std::string>& widgets) {
    std::vector<std::string> out;
    const auto allowed = MAY_INCLUDE.find(folder);
    for (const Include& inc : includes) {
        if (!inc.quoted) {
            const std::string name = inc.file.substr(inc.file.rfind('/') + 1);
            if (WIDGET_FREE.count(folder) && widgets.count(name)) out.push_back(inc.file);
            continue;
        }
        const auto slash = inc.file.find('/');
        if (slash == std::string::npos) continue;  // generated or local, e.g. moc output
        const std::string target = inc.file.substr(0, slash);
        if (target == folder || !MAY_INCLUDE.count(target)) continue;
        if (allowed != MAY_INCLUDE.end() && allowed->second.count(target)) continue;
        if (BORROWED.count({folder, inc.file})) continue;
        out.push_back(inc.file);
    }
    return out;
}

std::vector<std::pair<int, Include>> includes_of(const fs::path& file) {
    static const std::regex line(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
    std::vector<std::pair<int, Include>> out;
    std::ifstream in(file);
    std::string text;
    for (int n = 1; std::getline(in, text); ++n) {
        std::smatch m;
        if (std::regex_search(text, m, line)) out.push_back({n, {m[2], m[1] == "\""}});
    }
    return out;
}

std::set<std::string> widget_headers() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(NORVALE_QT_WIDGETS_DIR))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(IncludeGraph, TheCheckRefusesWhatTheLayoutForbids) {
    const std::set<std::string> widgets = {"QWidget", "qwidget.h", "QLabel"};
    struct Case {
        std::string folder;
        Include include;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"engine", {"ui/overlay.h"}, true},      // upstairs
        {"net", {"app/config.h"}, true},         // net depends on nothing of ours
        {"account", {"engine/stt.h"}, true},     // a floor up
        {"standin", {"server/api.h"}, true},     // beside, not below
        {"server", {"app/config.h"}, true},      // only the borrowed files
        {"server", {"app/languages.h"}, false},  // borrowed
        {"ui", {"engine/pipeline.h"}, false},     {"engine", {"engine/stt.h"}, false},
        {"engine", {"QWidget", false}, true},     {"net", {"QtWidgets/qwidget.h", false}, true},
        {"engine", {"QObject", false}, false},    {"ui", {"QLabel", false}, false},
        {"program", {"standin/server.h"}, false}, {"engine", {"moc_pipeline.cpp"}, false},
    };
    for (const auto& c : cases) {
        const auto out = refused(c.folder, {c.include}, widgets);
        EXPECT_EQ(out.size(), c.refused ? 1u : 0u) << c.folder << " -> " << c.include.file;
    }
}

TEST(IncludeGraph, EveryIncludeOfOursFollowsTheLayout) {
    const fs::path root = NORVALE_SOURCE_DIR;
    const auto widgets = widget_headers();
    ASSERT_TRUE(widgets.count("QWidget")) << NORVALE_QT_WIDGETS_DIR;
    std::vector<Violation> found;
    int files = 0;
    for (const auto& [folder, allowed] : MAY_INCLUDE) {
        ASSERT_TRUE(fs::is_directory(root / folder)) << folder;
        for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
            const auto ext = entry.path().extension();
            if (ext != ".h" && ext != ".cpp") continue;
            ++files;
            const auto includes = includes_of(entry.path());
            for (const auto& [n, inc] : includes)
                for (const auto& bad : refused(folder, {inc}, widgets))
                    found.push_back(
                        {fs::relative(entry.path(), root).string() + ":" + std::to_string(n), bad});
        }
    }
    EXPECT_GT(files, 100);
    for (const auto& v : found) ADD_FAILURE() << v.where << " includes " << v.include;
}

}  // namespace
