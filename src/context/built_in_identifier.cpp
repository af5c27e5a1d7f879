// Kept apart from the rest of the context, so that a program that needs only
// the identifier or the name (the launcher that finds the running instance)
// links only the constant tables.
#include "context/app_context.h"
#include "context/embedded.h"

namespace bc::ctx {

std::string built_in_identifier() {
    return std::string(embedded::configuration().identifier);
}

std::string built_in_product_name() {
    return std::string(embedded::configuration().product_name);
}

}  // namespace bc::ctx
