#include "framework/start_proof.h"

#include <memory>
#include <utility>

namespace bc::fw {

namespace {

void act(App& app, StartProof::Verdict verdict) {
    if (verdict == StartProof::Verdict::Wait) return;
    auto installed = app.resource_dir();
    if (!installed) return;
    App* handle = &app;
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

void track_start_proof(App& app) {
    app.manage(std::make_shared<StartProof>());
}

void note_start_page(App& app, StartProof::Page page) {
    if (auto proof = app.try_state<StartProof>()) act(app, proof->page(page));
}

void note_start_lived(App& app) {
    if (auto proof = app.try_state<StartProof>()) act(app, proof->lived(kProvingTime));
}

}  // namespace bc::fw
