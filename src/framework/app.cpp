#include "framework/app.h"

#include <cstdio>
#include <cstdlib>

namespace bc::fw {

void App::missing_state(const char* type_name) {
    std::fprintf(stderr, "state not managed for type %s: it was asked for before it was registered\n",
                 type_name);
    std::abort();
}

}  // namespace bc::fw
