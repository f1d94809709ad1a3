// Native file dialogs (open, save, folder), modal to the window. They run on
// the main thread and answer through a callback: the chosen path, or nothing
// when the user cancels.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

namespace nimbrel::desktop::shell {

using DialogDone = std::function<void(std::optional<std::string>)>;

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot
};

// The dialog's filter of `filter`: its name and one "*.<extension>" pattern
// per extension, in order. An empty list makes a filter that matches no file
// (the chooser still offers it by name). The caller owns the new filter.
GtkFileFilter* new_file_filter(const FileFilter& filter);

// A given filter is added as it is, also one without extensions.
void pick_file(GtkWindow* parent, const std::string& title, const std::optional<FileFilter>& filter, DialogDone done);
void pick_folder(GtkWindow* parent, const std::string& title, DialogDone done);
void save_file(GtkWindow* parent, const std::string& title, const std::string& suggested_name, DialogDone done);

}  // namespace nimbrel::desktop::shell
