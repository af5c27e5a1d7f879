#pragma once
// Watches one web view for what befalls its page without the page knowing:
// the web process that drew it ends, its top-level load fails, or its site's
// session disappears from the engine (the engine's network process, which
// holds the session cookies, was replaced; WebKitGTK 4.1 does not say so,
// so it shows as the site refusing a load while the engine holds no cookie
// for it). Each is reported as a PageEvent, on the loop thread.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "framework/app.h"

namespace bc::fw::gtk {

class PageWatch {
  public:
    using Report = std::function<PageAnswer(const PageEvent&)>;

    // Connects to the view; the view must outlive the watch.
    PageWatch(WebKitWebView* view, std::string label, Report report);
    ~PageWatch();
    PageWatch(const PageWatch&) = delete;
    PageWatch& operator=(const PageWatch&) = delete;

  private:
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, const char* uri, GError* error,
                                   gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static void on_uri(WebKitWebView*, GParamSpec*, gpointer self);
    static void on_resource(WebKitWebView*, WebKitWebResource*, WebKitURIRequest*, gpointer self);
    void resource_finished(WebKitWebResource* resource);
    void check_session(const std::string& page);

    WebKitWebView* m_view;
    std::string m_label;
    Report m_report;
    std::string m_last_uri;        // the last address the view showed
    bool m_session_asked = false;  // at most one cookie question per document
    // Callbacks that may come after the watch is gone hold this weakly.
    std::shared_ptr<PageWatch*> m_self;
};

}  // namespace bc::fw::gtk
