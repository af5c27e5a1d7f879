/*
 * Small accessors for the Updates record kept as application state. Each function here reaches it
 * through updates, and update_state copies the status out before building its JSON form.
 */
#include "update/updates.h"

namespace bc::update {

std::shared_ptr<Updates> updates(fw::App& app) {
    return app.state<Updates>();
}

void tell_offer_changed(fw::App& app) {
    if (auto listener = updates(app)->offer_listener.get()) listener(app);
}

void set_status(Updates& record, UpdateStatus value) {
    record.status.set(std::move(value));
}

void set_status(fw::App& app, UpdateStatus value) {
    set_status(*updates(app), std::move(value));
}

nlohmann::ordered_json update_state(fw::App& app) {
    // Copy under the lock, build the answer after releasing it.
    const UpdateStatus current = updates(app)->status.get();
    return status_json(current);
}

}  // namespace bc::update
