#pragma once
// A test-only probe compiled into the end-to-end variant of the program (never
// into the shipped one): a Unix socket, named by BRINDLECOVE_E2E_PROBE, through
// which tests read windows and State and run scripts in pages, the way a
// desktop automation tool would.
#include "context/app_context.h"
#include "framework/app.h"

namespace bc::e2e {

// Wraps the setup hook so that the probe starts once setup has run.
fw::Builder with_probe(fw::Builder builder);

// A test's own release key (BRINDLECOVE_E2E_RELEASE_KEY) in place of the
// built-in one, so an update can be signed at test time.
void adjust_context(ctx::AppContext& context);

}  // namespace bc::e2e
