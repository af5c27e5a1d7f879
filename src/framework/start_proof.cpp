/*
 * Keeps a proof for this start of an installed version. track_start_proof stores it as app state;
 * note_start_page and note_start_lived feed it and pass its verdict to act. Off the calling
 * thread, act either proves the update transaction, or fails the start and restarts. Without
 * tracked state, the notes do nothing.
 */
#include "framework/start_proof.h"

#include <memory>
#include <utility>

namespace bc::fw {

namespace {

// This start's proof, and where the version it proves is installed.
struct TrackedProof {
    StartProof proof;
    InstalledFolder installed;
};

void act(App& app, const TrackedProof& tracked, StartProof::Verdict verdict) {
    // Wait touches no transaction; any other verdict is acted on.
    if (verdict == StartProof::Verdict::Wait) return;
    auto installed = tracked.installed(app);
    // Without an installed folder there is nothing to prove or fail.
    if (!installed) return;
    App* handle = &app;
    // The app is captured by pointer, so it must outlive the blocking task.
    app.spawn_blocking([handle, verdict, folder = std::move(*installed)] {
        UpdateTransaction transaction(folder);
        if (verdict == StartProof::Verdict::Proven) {
            transaction.prove();
        } else if (transaction.fail_start()) {
            // The installed folder's launcher is the previous version's now.
            handle->restart();
        }
    });
}

}  // namespace

void track_start_proof(App& app, InstalledFolder installed) {
    auto tracked = std::make_shared<TrackedProof>();
    tracked->installed = std::move(installed);
    app.manage(std::move(tracked));
}

void note_start_page(App& app, StartProof::Page page) {
    if (auto tracked = app.try_state<TrackedProof>()) act(app, *tracked, tracked->proof.page(page));
}

void note_start_lived(App& app, Duration lived) {
    if (auto tracked = app.try_state<TrackedProof>())
        act(app, *tracked, tracked->proof.lived(lived));
}

}  // namespace bc::fw
