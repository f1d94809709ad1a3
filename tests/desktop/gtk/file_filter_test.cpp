// pick_file's filter: one filter only when the page gives both its name and
// its extension list, and the dialog's filter then carries that name with one
// "*.<extension>" pattern per extension in the order given; an empty list
// still makes that one named filter.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/shell/file_filter.hpp"
#include "shell/dialogs.hpp"

namespace nimbrel::desktop {
namespace {

using Extensions = std::vector<std::string>;

TEST(PickFileFilter, OnlyBothArgumentsTogetherMakeAFilter) {
    struct Case {
        const char* what;
        std::optional<std::string> name;
        std::optional<Extensions> extensions;
        bool filtered;
    };
    const Case cases[] = {
        {"both", "ZIP files", Extensions{"zip"}, true},
        {"both, empty list", "ZIP files", Extensions{}, true},
        {"both, empty name", "", Extensions{"zip", "ZIP"}, true},
        {"name alone", "ZIP files", std::nullopt, false},
        {"extensions alone", std::nullopt, Extensions{"zip"}, false},
        {"neither", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto filter = commands::shell_commands::pick_file_filter(c.name, c.extensions);
        ASSERT_EQ(filter.has_value(), c.filtered) << c.what;
        if (!filter) continue;
        EXPECT_EQ(filter->name, *c.name) << c.what;
        EXPECT_EQ(filter->extensions, *c.extensions) << c.what;
    }
}

// The filter as the dialog holds it: its name and its (kind, pattern) rules.
std::pair<std::string, std::vector<std::string>> rules_of(GtkFileFilter* filter) {
    GVariant* v = g_variant_ref_sink(gtk_file_filter_to_gvariant(filter));
    const char* name = nullptr;
    GVariantIter* iter = nullptr;
    g_variant_get(v, "(&sa(us))", &name, &iter);
    std::pair<std::string, std::vector<std::string>> out{name, {}};
    guint32 kind = 0;
    const char* pattern = nullptr;
    while (g_variant_iter_next(iter, "(u&s)", &kind, &pattern)) {
        out.second.push_back(std::to_string(kind) + " " + pattern);
    }
    g_variant_iter_free(iter);
    g_variant_unref(v);
    return out;
}

TEST(PickFileFilter, DialogFilterHasTheNameAndOnePatternPerExtensionInOrder) {
    struct Case {
        shell::FileFilter given;
        std::vector<std::string> rules;  // 0 is a glob pattern
    };
    const Case cases[] = {
        {{"ZIP files", {"zip"}}, {"0 *.zip"}},
        {{"Archives", {"zip", "tar.gz", "ZIP"}}, {"0 *.zip", "0 *.tar.gz", "0 *.ZIP"}},
        {{"Nothing", {}}, {}},
        {{"", {"txt"}}, {"0 *.txt"}},
    };
    for (const auto& c : cases) {
        GtkFileFilter* filter = shell::new_file_filter(c.given);
        auto [name, rules] = rules_of(filter);
        EXPECT_EQ(name, c.given.name);
        EXPECT_EQ(rules, c.rules) << c.given.name;
        g_object_unref(filter);
    }
}

}  // namespace
}  // namespace nimbrel::desktop
