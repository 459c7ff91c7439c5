// The demo application that the demo publishes: a window that shows its
// version (and the demo's note on the last update, "$HOME/tarvo-demo-note",
// when there is one) and, once it is on screen, creates the launcher's ready
// marker.
//   demo-app VERSION
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string readyMarkerPath() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/Library/Application Support/TARVO/.ui_ready";
}

// The first line of the demo's note, or "".
std::string demoNote() {
    const char* home = std::getenv("HOME");
    std::ifstream in(std::string(home ? home : "") + "/tarvo-demo-note");
    std::string line;
    std::getline(in, line);
    return line;
}

gboolean reportReady(GtkWidget*, GdkEvent*, gpointer) {
    std::ofstream(readyMarkerPath()).flush();
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    // A real application takes a moment to bring its interface up; the
    // launcher's splash says "Hazırlanıyor…" meanwhile.
    g_usleep(G_USEC_PER_SEC);
    gtk_init(&argc, &argv);
    const std::string version = argc > 1 ? argv[1] : "?";

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), ("TARVO " + version).c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), 520, 320);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    GtkWidget* label = gtk_label_new(nullptr);
    std::string markup =
        "<span size='xx-large' weight='bold' foreground='#1496D2'>TARVO</span>\n"
        "<span size='large'>demo application</span>\n\n<span size='x-large'>v" + version + "</span>";
    if (const std::string note = demoNote(); !note.empty()) {
        gchar* escaped = g_markup_escape_text(note.c_str(), -1);
        markup += std::string("\n\n<span size='medium' foreground='#555555'>") + escaped + "</span>";
        g_free(escaped);
    }
    gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_container_add(GTK_CONTAINER(window), label);

    g_signal_connect(window, "map-event", G_CALLBACK(reportReady), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
