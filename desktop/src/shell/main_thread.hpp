// Running a function on the window's main thread from any thread. Every GTK
// and WebKit call goes through here when it starts elsewhere.
#pragma once

#include <functional>
#include <utility>

#include <glib.h>

namespace nimbrel::desktop::shell {

inline void run_on_main(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace nimbrel::desktop::shell
