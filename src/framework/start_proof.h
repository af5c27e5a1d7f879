#pragma once
// The proof of this start of a version an update just installed, as the program sees it: the
// main window tells which page it reached, the update subsystem tells that a proving time has
// passed, and the update transaction (update_transaction.h) is told the verdict once. A version
// that failed its start goes back at once: the transaction puts the previous folder back and the
// program starts again, as the previous version.
//
// Threads: any; each call returns at once, and the record is changed on the blocking pool.
#include <filesystem>
#include <functional>
#include <optional>

#include "framework/app.h"
#include "framework/update_transaction.h"

namespace bc::fw {

// The folder of the installed copy this program runs from, as the updater sees it.
using InstalledFolder = std::function<std::optional<std::filesystem::path>(App&)>;

// Registers this start's proof as managed state (once, at set-up), with the installed folder the
// update transaction keeps its record for. Without it the calls below do nothing.
void track_start_proof(App& app, InstalledFolder installed);

// The main window reached the service page (it loaded), the setup page or the stopped page.
void note_start_page(App& app, StartProof::Page page);

// The program has run `lived` since its start-up ended; it counts once that is kProvingTime.
void note_start_lived(App& app, Duration lived);

}  // namespace bc::fw
