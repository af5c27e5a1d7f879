// Kept apart from the rest of the context, so that a program that needs only
// the identifier (the launcher that finds the running instance) links only
// the constant tables.
#include "context/app_context.h"
#include "context/embedded.h"

namespace bc::ctx {

std::string built_in_identifier() {
    return std::string(embedded::configuration().identifier);
}

}  // namespace bc::ctx
