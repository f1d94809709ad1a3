// GtkFileChooserNative dialogs. The dialog object is owned until its response
// arrives; the callback runs exactly once from the response handler.
#include "shell/dialogs.hpp"

namespace nimbrel::desktop::shell {

namespace {

struct Pending {
    DialogDone done;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<Pending*>(data);
    std::optional<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            chosen = name;
            g_free(name);
        }
    }
    auto done = std::move(pending->done);
    delete pending;
    g_object_unref(dialog);
    done(std::move(chosen));
}

void show(GtkFileChooserNative* native, DialogDone done) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    g_signal_connect(native, "response", G_CALLBACK(on_response), new Pending{std::move(done)});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

}  // namespace

GtkFileFilter* new_file_filter(const FileFilter& filter) {
    GtkFileFilter* f = gtk_file_filter_new();
    g_object_ref_sink(f);
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
    return f;
}

void pick_file(GtkWindow* parent, const std::string& title, const std::optional<FileFilter>& filter, DialogDone done) {
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    if (filter) {
        GtkFileFilter* f = new_file_filter(*filter);
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(native), f);  // adds its own reference
        g_object_unref(f);
    }
    show(native, std::move(done));
}

void pick_folder(GtkWindow* parent, const std::string& title, DialogDone done) {
    GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), parent,
                                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Select",
                                                               "_Cancel");
    show(native, std::move(done));
}

void save_file(GtkWindow* parent, const std::string& title, const std::string& suggested_name, DialogDone done) {
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(native), TRUE);
    if (!suggested_name.empty()) gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(native), suggested_name.c_str());
    show(native, std::move(done));
}

}  // namespace nimbrel::desktop::shell
